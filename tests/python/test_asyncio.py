"""events(): device events in an asyncio loop that keeps running meanwhile."""

from conftest import run_python


def test_events_arrive_while_the_loop_keeps_running():
    # A ticker task counts loop turns; it must advance between every two
    # events, which it cannot if anything blocks the loop while it waits. The
    # events come 500 ms apart, a hundred ticks, so that a loaded machine
    # neither misses a tick nor a trigger.
    code = """
import asyncio

async def main():
    ticks = 0
    async def ticker():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.005)
            ticks += 1
    task = asyncio.create_task(ticker())
    seen = []
    with Registration('async', timeout=1000) as r:
        async for count in r.events():
            seen.append((count, ticks))
            r.trigger()
            if count == 3:
                break
    task.cancel()
    return seen

seen = asyncio.run(main())
result = {'counts': [c for c, _ in seen], 'ticks': [t for _, t in seen]}
"""
    run = run_python(code)
    assert run.outcome["result"]["counts"] == [1, 2, 3]
    ticks = run.outcome["result"]["ticks"]
    assert ticks[0] > 0 and ticks[0] < ticks[1] < ticks[2]
    assert len(run.seen("trigger", name="async")) == 3
    assert run.seen("close", name="async", released=True)
    assert not run.seen("expired")


def test_release_from_another_task_ends_the_iteration_and_frees_the_reader():
    # No ping: the iterator waits until the other task releases. At once the
    # descriptor's number is given to a pipe whose reader must work: the loop
    # must neither still hold the released descriptor nor drop it later.
    code = """
import asyncio, os

async def main():
    r = Registration('t', timeout=100)
    fd = r.fileno()
    async def consume():
        return [count async for count in r.events()]
    consumer = asyncio.create_task(consume())
    await asyncio.sleep(0.02)
    r.release()
    # At once, before the consumer has run again; the device's numbers are
    # a range of their own, so the pipe is put there.
    piped, write_end = os.pipe()
    read_end = os.dup2(piped, fd)
    os.close(piped)
    reused = read_end == fd
    loop = asyncio.get_running_loop()
    got = loop.create_future()
    loop.add_reader(read_end, lambda: got.done() or got.set_result(os.read(read_end, 1)))
    taken = await asyncio.wait_for(consumer, 10)
    os.write(write_end, b'x')
    data = await asyncio.wait_for(got, 10)
    loop.remove_reader(read_end)
    os.close(read_end); os.close(write_end)
    return [taken, reused, data.decode()]

result = asyncio.run(main())
"""
    run = run_python(code, "--ping=0")
    assert run.outcome["result"] == [[], True, "x"]
    assert run.seen("close", name="t", released=True)
    assert run.outcome["leaked"] == []


def test_a_cancelled_iteration_leaves_the_registration_usable():
    # The iteration is cancelled while it waits, long before the ping (at
    # 500 ms). Should a stalled machine let it take the ping first, a trigger
    # starts the countdown that brings the next one.
    code = """
import asyncio

async def main():
    with Registration('t', timeout=1000) as r:
        taken = []
        async def consume():
            async for count in r.events():
                taken.append(count)
        consumer = asyncio.create_task(consume())
        await asyncio.sleep(0.01)
        consumer.cancel()
        try:
            await consumer
        except asyncio.CancelledError:
            pass
        if taken:
            r.trigger()
        r.wait()   # the ping still arrives, for a plain blocking wait
        r.trigger()
        return 'ok'

result = asyncio.run(main())
"""
    run = run_python(code)
    assert run.outcome["result"] == "ok"
    assert run.seen("trigger", name="t")
    assert run.seen("close", name="t", released=True)


def test_events_on_a_released_registration_raise():
    code = """
import asyncio
r = Registration('t')
r.release()
async def main():
    async for _ in r.events():
        pass
asyncio.run(main())
"""
    run = run_python(code)
    assert run.error["name"] == "WATCHDOG_ERR_BADFD"
