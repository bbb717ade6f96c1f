#!/usr/bin/env python3
"""The Python binding's heartbeat on a real character device, for
bench/python.sh (time per trigger) and the Python strace test (system calls
per call, counted between marker writes on descriptor -1).

  python_probe.py --count N   each operation N times between markers
  python_probe.py --time [--bare-ns NS --c-ns NS]
                              nanoseconds per trigger, fastest of 20 runs,
                              beside the C figures when given

Run it through bench/with-fake-device.sh: it refuses any /dev/watchdog that
is not /dev/null.
"""

import argparse
import os
import sys
import time

import revozavoz
from revozavoz._library import library


def device_is_stand_in() -> bool:
    try:
        node, null = os.stat("/dev/watchdog"), os.stat("/dev/null")
    except OSError:
        return False
    return node.st_rdev == null.st_rdev and (node.st_mode & 0o170000) == 0o020000


def marker(text: str) -> None:
    try:
        os.write(-1, text.encode())
    except OSError:
        return
    raise SystemExit("python_probe.py: a write on descriptor -1 succeeded")


def count(watchdog: revozavoz.Registration, iterations: int) -> None:
    operations = {
        "trigger": watchdog.trigger,
        "set_timeout": lambda: watchdog.set_timeout(5),
        "poll": watchdog.poll,
        "wait": watchdog.wait,  # /dev/null is at end of file: it never blocks
    }
    for name, call in operations.items():
        call()  # the first call changes the descriptor's mode once
        marker(f"begin {name}")
        for _ in range(iterations):
            call()
        marker(f"end {name}")


def fastest_ns(call, iterations: int, runs: int = 20) -> float:
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter_ns()
        for _ in range(iterations):
            call()
        best = min(best, (time.perf_counter_ns() - start) / iterations)
    return best


def timing(watchdog: revozavoz.Registration, bare_ns: float, c_ns: float) -> None:
    raw = library.watchdog_trigger
    handle = watchdog.fileno() + 1

    def loop_only() -> None:
        pass

    def by_hand() -> None:  # what a hand-written ctypes call costs
        if raw(handle) < 0:
            raise OSError("trigger failed")

    # The loop and the Python call around each trigger are counted in.
    iterations = 20000
    rows = [("ctypes by hand", fastest_ns(by_hand, iterations)),
            ("Registration.trigger", fastest_ns(watchdog.trigger, iterations))]
    print(f"{'trigger':<22} {'ns':>9} {'/C call':>8}")
    if c_ns:
        rows[:0] = [("bare write(2), C", bare_ns), ("watchdog_trigger, C", c_ns)]
    for name, ns in rows:
        ratio = f"{ns / c_ns:8.3f}" if c_ns else ""
        print(f"{name:<22} {ns:9.1f} {ratio}")
    print(f"(an empty Python call and loop: {fastest_ns(loop_only, iterations):.1f} ns)")


def main() -> int:
    parser = argparse.ArgumentParser(prog="python_probe.py")
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--count", type=int, metavar="N")
    mode.add_argument("--time", action="store_true")
    parser.add_argument("--bare-ns", type=float, default=0.0)
    parser.add_argument("--c-ns", type=float, default=0.0)
    args = parser.parse_args()
    if not device_is_stand_in():
        print("python_probe.py: /dev/watchdog is not /dev/null; run me through bench/with-fake-device.sh",
              file=sys.stderr)
        return 2
    with revozavoz.Registration("python-probe") as watchdog:
        if args.time:
            timing(watchdog, args.bare_ns, args.c_ns)
        else:
            count(watchdog, args.count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
