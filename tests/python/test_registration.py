"""The Registration object: how it ends, what a released one refuses, and how
it sits in selectors and signal handling."""

import errno

import pytest

from conftest import run_python


@pytest.mark.parametrize(
    "body, released, raised",
    [
        pytest.param("pass", True, None, id="normal-exit"),
        pytest.param("raise RuntimeError('daemon failed')", False, "RuntimeError", id="raised"),
        pytest.param("raise SystemExit(0)", True, "SystemExit", id="sys.exit-0"),
        pytest.param("raise SystemExit(1)", False, "SystemExit", id="sys.exit-1"),
        pytest.param("r.release()", True, None, id="released-in-block"),
    ],
)
def test_the_block_releases_unless_it_failed(body, released, raised):
    code = f"""
try:
    with Registration('t') as r:
        r.trigger()
        {body}
except BaseException as e:
    result = type(e).__name__
else:
    result = None
"""
    run = run_python(code, "--allow-close")
    assert run.outcome["leaked"] == []
    assert len(run.seen("close", name="t")) == 1
    assert run.seen("close", name="t", released=released), run.events
    # The block's own exception comes out unchanged.
    assert run.outcome.get("result") == raised


@pytest.mark.parametrize(
    "code, options, error",
    [
        # The block ended normally but its release failed: closed, and raised.
        pytest.param("with Registration('t'):\n    pass", ["--fail=release:EIO"], "WATCHDOG_ERR_MISC", id="release-fails"),
        # Dropped while open: closed by the collector, without a release.
        pytest.param("import gc, warnings\nwarnings.simplefilter('ignore')\nRegistration('t')\ngc.collect()", [], None,
                     id="garbage-collected"),
    ],
)
def test_a_registration_left_open_is_closed_without_release(code, options, error):
    run = run_python(code, "--allow-close", *options)
    assert (run.error or {}).get("name") == error
    assert run.seen("close", name="t", released=False), run.events
    assert run.outcome["leaked"] == []


def test_without_allow_close_a_failed_block_is_an_expiry():
    run = run_python("try:\n    with Registration('t'):\n        1 / 0\nexcept ZeroDivisionError:\n    pass")
    assert run.status == 3
    assert run.seen("expired", name="t", cause="close")


def test_a_released_handle_never_reaches_the_file_that_took_its_number():
    # After the release the next open takes the descriptor's number; a call
    # through the old handle would then write into that file.
    code = """
import os
r = Registration('t')
fd = r.fileno()
r.release()
# The device's numbers are a range of their own: put the file there.
opened = os.open(os.environ['PROBE_FILE'], os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
other = os.dup2(opened, fd)
os.close(opened)
assert other == fd, (other, fd)
failures = []
for call in (r.trigger, lambda: r.set_timeout(5), r.poll, r.wait, r.release):
    try:
        call()
    except WatchdogError as e:
        failures.append((e.operation, e.name, e.errno))
r.close()  # a no-op now: it must not close the other file
os.write(other, b'!')
os.lseek(other, 0, os.SEEK_SET)
result = {'failures': failures, 'content': os.read(other, 100).decode(), 'closed': r.closed}
os.close(other)
try:
    r.fileno()
except ValueError:
    result['fileno'] = 'ValueError'
"""
    import os
    import tempfile

    with tempfile.TemporaryDirectory() as work:
        os.environ["PROBE_FILE"] = os.path.join(work, "probe")
        try:
            run = run_python(code, "--allow-close")
        finally:
            del os.environ["PROBE_FILE"]
    result = run.outcome["result"]
    ebadf = errno.EBADF
    assert result["failures"] == [
        [op, "WATCHDOG_ERR_BADFD", ebadf] for op in ("trigger", "set_timeout", "poll", "wait", "release")
    ]
    assert result["content"] == "!"  # nothing but our own byte
    assert result["closed"] is True
    assert result["fileno"] == "ValueError"
    assert len(run.seen("release", name="t")) == 1
    assert not run.seen("trigger")


def test_calls_racing_a_release_never_reach_the_file_that_took_its_number():
    # Threads trigger without pause while the main thread releases and at
    # once puts a file at the freed number.
    code = """
import os, threading
r = Registration('t')
fd = r.fileno()
go = threading.Barrier(5)
codes = set()
def hammer():
    go.wait()
    for _ in range(20000):
        try:
            r.trigger()
        except WatchdogError as e:
            codes.add((e.name, e.errno))
threads = [threading.Thread(target=hammer) for _ in range(4)]
for t in threads:
    t.start()
go.wait()
r.release()
opened = os.open(os.environ['PROBE_FILE'], os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
other = os.dup2(opened, fd)
os.close(opened)
for t in threads:
    t.join()
result = {'reused': other == fd, 'size': os.fstat(other).st_size, 'codes': sorted(codes)}
os.close(other)
"""
    import os
    import tempfile

    with tempfile.TemporaryDirectory() as work:
        os.environ["PROBE_FILE"] = os.path.join(work, "probe")
        try:
            run = run_python(code)
        finally:
            del os.environ["PROBE_FILE"]
    result = run.outcome["result"]
    assert result["reused"] is True
    assert result["size"] == 0
    assert result["codes"] == [["WATCHDOG_ERR_BADFD", errno.EBADF]]
    assert not run.seen("invalid"), "a trigger reached the driver after its release"


def test_selectors_wait_for_the_event_and_unregister_after_release():
    code = """
import selectors
with Registration('t', timeout=100) as r, selectors.DefaultSelector() as selector:
    selector.register(r, selectors.EVENT_READ)
    ready = selector.select(timeout=30)
    taken = r.poll()
    again = r.poll()
    r.trigger()
    r.release()
    selector.unregister(r)
result = [len(ready), taken, again]
"""
    run = run_python(code)
    assert run.outcome["result"] == [1, True, False]
    assert run.seen("ping", name="t") and run.seen("trigger", name="t")
    assert run.seen("close", name="t", released=True)


def test_a_signal_ends_wait_with_eintr_and_the_handler_may_release():
    # No ping: only the signal can end the wait. The handler releases in the
    # middle of the wait's own call, which must not deadlock. The signal comes
    # a second later, so that even a loaded machine is inside the wait by then.
    code = """
import signal
r = Registration('t', timeout=5000)
signal.signal(signal.SIGALRM, lambda *_: r.release())
signal.setitimer(signal.ITIMER_REAL, 1.0)
r.wait()
"""
    run = run_python(code, "--ping=0")
    assert run.error["operation"] == "wait"
    assert run.error["name"] == "WATCHDOG_ERR_MISC"
    assert run.error["errno"] == errno.EINTR
    assert run.seen("close", name="t", released=True)
    assert run.outcome["leaked"] == []


def test_release_waits_for_a_call_in_another_thread():
    # The releasing thread must not give up the descriptor while the waiting
    # thread is still inside wait(); the wait ends with the ping. The release
    # comes half a second after the waiter started, the ping a second after
    # the timeout was set: a loaded machine still has the waiter inside wait().
    code = """
import threading, time
r = Registration('t', timeout=2000)
inside = threading.Event()
order = []
def waiter():
    inside.set()
    r.wait()
    order.append('wait returned')
thread = threading.Thread(target=waiter)
thread.start()
inside.wait()
time.sleep(0.5)
r.release()
order.append('released')
thread.join()
result = order
"""
    run = run_python(code)
    assert run.outcome["result"] == ["wait returned", "released"]
    assert run.seen("ping", name="t")
    assert run.seen("close", name="t", released=True)


@pytest.mark.parametrize(
    "code, exception",
    [
        # ctypes would cut the name at the NUL and register "ab".
        pytest.param("Registration('ab\\0cd')", "ValueError", id="nul-in-str"),
        pytest.param("announce(b'ab\\0', 1)", "ValueError", id="nul-in-bytes"),
        # ctypes would wrap these into 5 and -1.
        pytest.param("init_start(2**32 + 5)", "OverflowError", id="init_start-wraps"),
        pytest.param("with Registration('t') as r: r.set_timeout(2**31)", "OverflowError", id="timeout-wraps"),
        pytest.param("Registration('t', timeout=2.5)", "TypeError", id="float-timeout"),
        pytest.param("Registration(42)", "TypeError", id="int-name"),
        pytest.param("Registration('\\udc80')", "UnicodeEncodeError", id="not-utf8"),
        pytest.param("import copy\nwith Registration('t') as r: copy.copy(r)", "TypeError", id="copy"),
    ],
)
def test_arguments_ctypes_would_change_are_refused_before_the_call(code, exception):
    wrapped = f"try:\n    {code.replace(chr(10), chr(10) + '    ')}\nexcept Exception as e:\n    result = type(e).__name__"
    run = run_python(wrapped, "--allow-close")
    assert run.outcome["result"] == exception
    assert not run.seen("register", name="ab")
    assert not [e for e in run.events if e["event"] in ("init-start", "start", "timeout")]
    assert run.outcome["leaked"] == []
