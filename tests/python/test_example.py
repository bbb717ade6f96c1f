"""examples/watched_daemon.py under the simulator, as the C example is run."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from conftest import PATIENCE, SIM, SOURCE_DIR, under_sim

DAEMON = [sys.executable, str(SOURCE_DIR / "examples" / "watched_daemon.py")]


def events_of(log: Path):
    if not log.exists():
        return []
    lines = log.read_text().split("\n")
    return [json.loads(line) for line in lines[:-1]]  # the last may be half written


def wait_for(log: Path, found):
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        events = events_of(log)
        match = [e for e in events if found(e, events)]
        if match:
            return match[0]
        time.sleep(0.005)
    raise AssertionError(f"the event never came; log:\n{log.read_text()}")


def test_it_triggers_on_each_ping_and_releases_on_sigterm():
    with tempfile.TemporaryDirectory() as work:
        log = Path(work, "log")
        sim = subprocess.Popen(
            [SIM, "--json", "--unit=ms", f"--log={log}", "--", *DAEMON, "--name", "steady", "--timeout", "1000"],
            stderr=subprocess.PIPE, text=True,
        )
        try:
            registered = wait_for(log, lambda e, _: e["event"] == "register")
            wait_for(log, lambda _, all: sum(e["event"] == "trigger" for e in all) >= 3)
            os.kill(registered["pid"], signal.SIGTERM)
            _, stderr = sim.communicate(timeout=PATIENCE)
        finally:
            sim.kill()
            sim.wait()
        assert sim.returncode == 0, stderr
        events = events_of(log)
        assert not [e for e in events if e["event"] == "expired"]
        assert [e for e in events if e["event"] == "release" and e.get("name") == "steady"]
        assert sum(e["event"] == "ping" for e in events) >= 3
        assert [e["released"] for e in events if e["event"] == "close"] == [True]


def test_a_stalled_daemon_expires():
    run = under_sim(["--on-expire=reset"], [*DAEMON, "--name", "stalled", "--timeout", "400", "--stall-after", "1"])
    assert run.status == 3, run.stderr
    expired = run.seen("expired")
    assert len(expired) == 1
    assert expired[0]["name"] == "stalled" and expired[0]["cause"] == "timeout"
    assert expired[0]["triggers"] == len(run.seen("trigger", name="stalled")) > 0
    assert "stalling now" in run.stderr


def test_a_failure_ends_it_without_release():
    run = under_sim(["--allow-close", "--fail=trigger:EIO"], [*DAEMON, "--name", "failing", "--timeout", "200"])
    assert run.status == 1
    assert "watched_daemon.py: trigger: Miscellaneous error during operation on a file descriptor. (EIO:" in run.stderr
    assert run.seen("close", name="failing", released=False)
