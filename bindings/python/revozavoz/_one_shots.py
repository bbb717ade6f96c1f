"""The calls that open the device for one command and close it again."""

from __future__ import annotations

from ._arguments import Name, encode_name, to_int32
from ._errors import WatchdogError, message_of
from ._library import call, library


def _check(operation: str, result: int, errno: int) -> None:
    if result < 0:
        raise WatchdogError(operation, result, errno)


def init_start(number: int) -> None:
    """Reports the start of an initialisation phase ("init-start N")."""
    _check("init_start", *call(library.watchdog_init_start, to_int32("number", number)))


def init_done() -> None:
    """Reports the end of an initialisation phase ("init-done")."""
    _check("init_done", *call(library.watchdog_init_done))


def announce(name: Name, timeout: int = 0) -> None:
    """Announces a client ("start NAME", then "timeout N" when timeout > 0).

    Succeeds once the start command is written, whatever became of the
    timeout, as the C call does.
    """
    encoded = encode_name(name)
    _check("announce", *call(library.watchdog_announce, encoded, to_int32("timeout", timeout)))


def strerror(code: int) -> str:
    """The library's message of any result code."""
    return message_of(to_int32("code", code))
