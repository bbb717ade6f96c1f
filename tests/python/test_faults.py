"""Every operation against the faults the simulator injects: the error the
binding raises (code and errno as the C call left them), what the simulator
saw, and that no descriptor is left open."""

import errno

import pytest

from conftest import run_python

OK = None
# Argument errors: the library refuses them before any system call and sets
# no errno.
ARGUMENT = 0


def case(id, options, code, expected, seen=None):
    return pytest.param(options, code, expected, seen, id=id)


CASES = [
    # The one-shots.
    case("init_start", [], "init_start(0)", OK, ("init-start", {"value": 0})),
    case("init_start-negative", [], "init_start(-1)", ("WATCHDOG_ERR_TIMEOUT", ARGUMENT)),
    case("init_start-missing", ["--node=missing"], "init_start(0)", ("WATCHDOG_ERR_BADFD", "ENODEV")),
    case("init_start-misc", ["--node=misc"], "init_start(0)", ("WATCHDOG_ERR_BADFD", "ENODEV")),
    case("init_start-refused", ["--refuse-open=EACCES"], "init_start(0)",
         ("WATCHDOG_ERR_OPEN", "EACCES"), ("refused", {"error": "EACCES"})),
    case("init_start-write", ["--fail=init-start:EIO"], "init_start(0)",
         ("WATCHDOG_ERR_MISC", "EIO"), ("init-start", {"error": "EIO"})),
    case("init_done", [], "init_done()", OK, ("init-done", {})),
    case("init_done-block", ["--node=block"], "init_done()", ("WATCHDOG_ERR_BADFD", "ENODEV")),
    case("init_done-refused", ["--refuse-open=EPERM"], "init_done()", ("WATCHDOG_ERR_OPEN", "EPERM")),
    case("init_done-ebadf", ["--fail=init-done:EBADF"], "init_done()", ("WATCHDOG_ERR_BADFD", "EBADF")),
    # Long enough (in ms) that a slow machine's exit comes before the announced deadline.
    case("announce", [], "announce('backup', 60000)", OK, ("timeout", {"value": 60000})),
    case("announce-negative", [], "announce('backup', -1)", ("WATCHDOG_ERR_TIMEOUT", ARGUMENT)),
    case("announce-long-name", [], "announce('x' * 65, 1)", ("WATCHDOG_ERR_NAME", ARGUMENT)),
    case("announce-fifo", ["--node=fifo"], "announce('backup', 1)", ("WATCHDOG_ERR_BADFD", "ENODEV")),
    case("announce-write", ["--fail=start:EINTR"], "announce('backup', 1)", ("WATCHDOG_ERR_MISC", "EINTR")),
    # The start command went out: a failed timeout is not reported, as in C.
    case("announce-timeout-write", ["--fail=timeout:EIO"], "announce('backup', 1)", OK,
         ("timeout", {"error": "EIO"})),
    # Registering, and the names the library checks.
    case("register", [], "Registration('t').release()", OK, ("release", {"name": "t"})),
    case("register-64", [], "Registration('n' * 64).release()", OK, ("register", {"name": "n" * 64})),
    case("register-65", [], "Registration('n' * 65)", ("WATCHDOG_ERR_NAME", ARGUMENT)),
    case("register-none", [], "Registration(None)", ("WATCHDOG_ERR_NAME", ARGUMENT)),
    case("register-bytes", [], "Registration(b'a\\xff b').release()", OK, ("register", {"name": "a\\xff b"})),
    case("register-utf8", [], "Registration('\\u00e9').release()", OK, ("register", {"name": "\\xc3\\xa9"})),
    # 33 UTF-8 characters of two bytes each: 66 bytes, too long for the library.
    case("register-utf8-long", [], "Registration('\\u00e9' * 33)", ("WATCHDOG_ERR_NAME", ARGUMENT)),
    case("register-missing", ["--node=missing"], "Registration('t')", ("WATCHDOG_ERR_BADFD", "ENODEV")),
    case("register-regular", ["--node=regular"], "Registration('t')", ("WATCHDOG_ERR_BADFD", "ENODEV")),
    case("register-refused", ["--refuse-open=EACCES"], "Registration('t')",
         ("WATCHDOG_ERR_OPEN", "EACCES"), ("refused", {"error": "EACCES"})),
    case("register-exclusive", ["--exclusive"],
         "first = Registration('first')\ntry:\n    Registration('second')\nfinally:\n    first.release()",
         ("WATCHDOG_ERR_OPEN", "EBUSY"), ("refused", {"error": "EBUSY"})),
    case("register-write", ["--fail=register:EIO"], "Registration('t')",
         ("WATCHDOG_ERR_MISC", "EIO"), ("close", {"released": False})),
    case("register-ebadf", ["--fail=register:EBADF"], "Registration('t')", ("WATCHDOG_ERR_BADFD", "EBADF")),
    # A timeout given to the constructor that fails leaves nothing open.
    case("register-timeout-write", ["--fail=timeout:EINVAL"], "Registration('t', timeout=50)",
         ("WATCHDOG_ERR_MISC", "EINVAL"), ("close", {"name": "t", "released": False})),
    # The calls on a registration.
    case("set_timeout", [], "with Registration('t') as r: r.set_timeout(100)", OK,
         ("timeout", {"name": "t", "value": 100})),
    case("set_timeout-zero", [], "with Registration('t') as r: r.set_timeout(0)", ("WATCHDOG_ERR_TIMEOUT", ARGUMENT)),
    case("set_timeout-write", ["--fail=timeout:EIO"], "with Registration('t') as r: r.set_timeout(5)",
         ("WATCHDOG_ERR_MISC", "EIO")),
    case("trigger", [], "with Registration('t') as r: r.trigger()", OK, ("trigger", {"name": "t"})),
    case("trigger-write", ["--fail=trigger:EIO"], "with Registration('t') as r: r.trigger()",
         ("WATCHDOG_ERR_MISC", "EIO"), ("close", {"name": "t", "released": False})),
    case("trigger-ebadf", ["--fail=trigger:EBADF"], "with Registration('t') as r: r.trigger()",
         ("WATCHDOG_ERR_BADFD", "EBADF")),
    case("poll-nothing-pending", [], "with Registration('t') as r: result = r.poll()", OK),
    case("wait", [], "with Registration('t', timeout=400) as r:\n    r.wait()\n    r.trigger()", OK,
         ("ping", {"name": "t"})),
    # A failed release leaves the registration open; close then ends it.
    case("release-write", ["--fail=release:EIO"], "r = Registration('t')\ntry:\n    r.release()\nfinally:\n    r.close()",
         ("WATCHDOG_ERR_MISC", "EIO"), ("close", {"name": "t", "released": False})),
    case("release-twice", [], "r = Registration('t')\nr.release()\nr.release()",
         ("WATCHDOG_ERR_BADFD", "EBADF"), ("close", {"name": "t", "released": True})),
]


@pytest.mark.parametrize("options, code, expected, seen", CASES)
def test_operation_under_fault(options, code, expected, seen):
    run = run_python(code, "--allow-close", *options)
    assert run.status == 0, run.stderr
    assert run.outcome["leaked"] == []
    if expected is OK:
        assert run.error is None, run.error["text"]
    else:
        name, errno_name = expected
        assert run.error is not None, "no error raised"
        assert run.error["name"] == name
        assert run.error["errno"] == (getattr(errno, errno_name) if errno_name else 0), run.error["text"]
        if errno_name:
            assert f"({errno_name}: " in run.error["text"]
        else:  # refused before any system call: the driver saw no command
            # "overloaded" is the simulator's own line about a busy machine,
            # "client" its summary of the registration.
            assert {e["event"] for e in run.events} <= {"open", "register", "close", "client", "exit", "overloaded"}
            assert not run.seen("open") or "Registration('t')" in code
    if seen:
        event, fields = seen
        assert run.seen(event, **fields), run.events
    assert not run.seen("invalid"), "a malformed command reached the driver"
