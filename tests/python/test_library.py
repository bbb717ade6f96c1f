"""Finding revozavoz.so.1, and what the package takes from it. Nothing here
reaches the device: these run in the pytest process or in plain children."""

import os
import pickle
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import revozavoz
from conftest import SOURCE_DIR

BUILT_LIBRARY = os.environ["REVOZAVOZ_LIBRARY"]


def import_in_child(**environment):
    env = {k: v for k, v in os.environ.items() if k not in ("REVOZAVOZ_LIBRARY", "LD_LIBRARY_PATH")}
    env.update(environment)
    code = "import revozavoz; print(revozavoz.library_path, revozavoz.strerror(-2))"
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)


def test_the_loader_search_finds_the_library_by_its_file_name():
    done = import_in_child(LD_LIBRARY_PATH=str(Path(BUILT_LIBRARY).parent))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "revozavoz.so.1 A file descriptor is invalid.\n"


def test_a_missing_library_says_where_the_loader_looked():
    with tempfile.TemporaryDirectory() as empty:
        done = import_in_child(LD_LIBRARY_PATH=empty)
        if done.returncode == 0:
            pytest.skip("revozavoz.so.1 is installed on this machine, so it cannot be missing")
        message = done.stderr.strip().splitlines()[-1]
        assert message.startswith("ImportError: revozavoz: cannot load revozavoz.so.1 (")
        for place in (f"LD_LIBRARY_PATH ('{empty}')", "/etc/ld.so.cache", "/usr/lib", "REVOZAVOZ_LIBRARY"):
            assert place in message


@pytest.mark.parametrize(
    "override, complaint",
    [
        pytest.param("/nonexistent/revozavoz.so.1", "REVOZAVOZ_LIBRARY='/nonexistent/revozavoz.so.1'", id="missing"),
        pytest.param("libc.so.6", "libc.so.6 has no watchdog_strerror: it is not revozavoz.so.1", id="another-library"),
    ],
)
def test_the_override_is_used_alone(override, complaint):
    # The override wins even where the loader's search would find the library.
    done = import_in_child(REVOZAVOZ_LIBRARY=override, LD_LIBRARY_PATH=str(Path(BUILT_LIBRARY).parent))
    assert done.returncode != 0
    assert complaint in done.stderr


def test_the_constants_are_the_headers():
    header = (SOURCE_DIR / "include" / "revozavoz.h").read_text()
    defined = dict(re.findall(r"#define (WATCHDOG_\w+) \(?(-?\d+)\)?", header))
    assert defined, "no constants found in the header"
    assert {name: getattr(revozavoz, name) for name in defined} == {k: int(v) for k, v in defined.items()}


def test_messages_come_from_the_library():
    assert revozavoz.strerror(-1) == "Unable to open ZAZ watchdog device. Perhaps already registered."
    assert revozavoz.strerror(-5) == "Name must be a C-String respecting the max length."
    assert revozavoz.strerror(7) == "No error."
    assert revozavoz.strerror(-2**31) == "Unknown error."
    with pytest.raises(OverflowError):
        revozavoz.strerror(2**31)


def test_the_error_is_an_oserror_that_survives_pickling():
    error = revozavoz.WatchdogError("trigger", revozavoz.WATCHDOG_ERR_MISC, 5)
    assert isinstance(error, OSError)
    copy = pickle.loads(pickle.dumps(error))
    assert (copy.operation, copy.code, copy.name, copy.errno, copy.strerror, str(copy)) == (
        "trigger",
        -4,
        "WATCHDOG_ERR_MISC",
        5,
        os.strerror(5),
        "trigger: Miscellaneous error during operation on a file descriptor. (EIO: " + os.strerror(5) + ")",
    )


def test_the_package_version_is_the_projects():
    version = os.environ["REVOZAVOZ_VERSION"]
    assert revozavoz.__version__ == version
    pyproject = (SOURCE_DIR / "bindings" / "python" / "pyproject.toml").read_text()
    assert f'\nversion = "{version}"\n' in pyproject
