#!/usr/bin/env python3
"""watched_daemon.py: a daemon kept under the ZAZ system watchdog, in Python.

Registers, sets its timeout, then triggers on every device event, which it
takes in an asyncio loop that stays free for the daemon's real work. SIGTERM
or SIGINT makes it release its registration and exit 0. --stall-after
simulates a hang: it stops triggering and the watchdog expires. Any failure
ends the registration without a release, so the watchdog sees it.

  watched_daemon.py [--name NAME] [--timeout N] [--stall-after SECONDS]

Copy it freely. It needs the revozavoz package (bindings/python) and
revozavoz.so.1 where the loader finds it, or REVOZAVOZ_LIBRARY set to it.
"""

import argparse
import asyncio
import signal
import sys

import revozavoz


def positive(text: str) -> int:
    value = int(text)
    if not 1 <= value <= 2**31 - 1:
        raise argparse.ArgumentTypeError(f"{text} is not a positive 32-bit number")
    return value


async def keep_triggering(watchdog: revozavoz.Registration, stall_after: int) -> None:
    loop = asyncio.get_running_loop()
    started = loop.time()
    async for _ in watchdog.events():
        if stall_after and loop.time() - started >= stall_after:
            print("watched_daemon.py: stalling now (no more triggers)", file=sys.stderr)
            await asyncio.Event().wait()  # until stopped
        watchdog.trigger()


async def serve(name: str, timeout: int, stall_after: int) -> None:
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    # Leaving the block normally releases; an exception closes without release.
    with revozavoz.Registration(name, timeout=timeout) as watchdog:
        work = asyncio.create_task(keep_triggering(watchdog, stall_after))
        stopped = asyncio.create_task(stop.wait())
        await asyncio.wait({work, stopped}, return_when=asyncio.FIRST_COMPLETED)
        stopped.cancel()
        if work.done():
            work.result()  # its failure, raised inside the block
        work.cancel()


def main() -> int:
    parser = argparse.ArgumentParser(prog="watched_daemon.py")
    parser.add_argument("--name", default="watched_daemon.py")
    parser.add_argument("--timeout", type=positive, default=10, help="in the driver's unit")
    parser.add_argument("--stall-after", type=positive, default=0, metavar="SECONDS")
    args = parser.parse_args()
    try:
        asyncio.run(serve(args.name, args.timeout, args.stall_after))
    except revozavoz.WatchdogError as failure:
        print(f"watched_daemon.py: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
