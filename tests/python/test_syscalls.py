"""The binding adds no system call: strace counts each operation's calls on
a real character device (/dev/null standing in for /dev/watchdog in a private
mount namespace, as the benchmarks do), and they are the C library's own."""

import re
import subprocess
import sys
import tempfile
from pathlib import Path

from conftest import PATIENCE, SOURCE_DIR

ITERATIONS = 1000
# The C library's calls per operation (bench/README.md), with the bytes of
# each write.
EXPECTED = {
    "trigger": [("write", '"trigger", 7')],
    "set_timeout": [("write", '"timeout 5", 9')],
    "poll": [("fcntl", "F_GETFL"), ("read", '"", 1')],
    "wait": [("fcntl", "F_GETFL"), ("read", '"", 1')],
}


def test_each_call_is_the_c_librarys_system_calls_and_nothing_more():
    with tempfile.TemporaryDirectory() as work:
        trace = Path(work, "trace")
        done = subprocess.run(
            [str(SOURCE_DIR / "bench" / "with-fake-device.sh"), "strace", "-qq", "-o", str(trace),
             sys.executable, str(SOURCE_DIR / "bench" / "python_probe.py"), "--count", str(ITERATIONS)],
            capture_output=True, text=True, timeout=PATIENCE,
        )
        assert done.returncode == 0, done.stderr
        lines = trace.read_text().splitlines()
    seen = {}
    name = None
    for line in lines:
        if marker := re.match(r'write\(-1, "(begin|end) (\w+)"', line):
            name = marker[2] if marker[1] == "begin" else None
            seen.setdefault(marker[2], [])
        elif name:
            seen[name].append(line)
    assert set(seen) == set(EXPECTED)
    for operation, calls in EXPECTED.items():
        traced = seen[operation]
        assert len(traced) == len(calls) * ITERATIONS, f"{operation}: {len(traced)} calls: {traced[:6]}"
        for i, line in enumerate(traced):
            call, argument = calls[i % len(calls)]
            assert re.match(rf"{call}\(\d+, {re.escape(argument)}", line), f"{operation}: {line}"
