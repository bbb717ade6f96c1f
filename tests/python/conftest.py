"""Runs Python snippets through the binding under the built revozavoz-sim.

Every snippet that can reach the device runs in a child of the simulator,
never in the pytest process, so no test can open a real watchdog node.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Optional

import pytest

HERE = Path(__file__).resolve().parent
SOURCE_DIR = Path(os.environ.get("REVOZAVOZ_SOURCE_DIR", HERE.parent.parent))
SIM = os.environ.get("REVOZAVOZ_SIM", "")
CHILD = HERE / "child.py"
# Far beyond what any run needs; reaching it means a hang.
PATIENCE = 60


@dataclass
class SimRun:
    status: int
    events: List[Dict[str, Any]]
    stderr: str
    outcome: Dict[str, Any] = field(default_factory=dict)

    def seen(self, event: str, **fields: Any) -> List[Dict[str, Any]]:
        """The logged events of that kind whose fields have those values."""
        return [
            e
            for e in self.events
            if e["event"] == event and all(e.get(k) == v for k, v in fields.items())
        ]

    @property
    def error(self) -> Optional[Dict[str, Any]]:
        return self.outcome.get("error")


def under_sim(options: List[str], program: List[str], **popen: Any) -> SimRun:
    """Runs program under the simulator (milliseconds, JSON log) to its end."""
    with tempfile.TemporaryDirectory(prefix="revozavoz-py-") as work:
        log = Path(work, "log")
        command = [SIM, "--json", "--unit=ms", f"--log={log}", *options, "--", *program]
        done = subprocess.run(
            command, capture_output=True, text=True, timeout=PATIENCE, **popen
        )
        events = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
        return SimRun(done.returncode, events, done.stderr)


def run_python(code: str, *options: str) -> SimRun:
    """Runs a snippet with the binding's names in scope; see child.py."""
    with tempfile.TemporaryDirectory(prefix="revozavoz-py-") as work:
        outcome_path = Path(work, "outcome")
        run = under_sim(list(options), [sys.executable, str(CHILD), str(outcome_path), code])
        if outcome_path.exists():
            run.outcome = json.loads(outcome_path.read_text())
        assert run.outcome, f"the snippet did not finish (status {run.status}): {run.stderr}"
        assert "exception" not in run.outcome, run.outcome["exception"]
        return run


@pytest.fixture(scope="session", autouse=True)
def emulator() -> None:
    """Skips everything where the simulator cannot run, or fails under CI."""
    if not SIM:
        pytest.exit("REVOZAVOZ_SIM is not set: run these tests through ctest", returncode=2)
    probe = subprocess.run([SIM, "--", "true"], capture_output=True, text=True, timeout=PATIENCE)
    if probe.returncode == 1 and "emulator unavailable" in probe.stderr:
        if os.environ.get("REVOZAVOZ_REQUIRE_EMULATOR") == "1":
            pytest.fail(f"the emulator is required here but cannot run: {probe.stderr.strip()}")
        pytest.skip(probe.stderr.strip())
    assert probe.returncode == 0, probe.stderr
