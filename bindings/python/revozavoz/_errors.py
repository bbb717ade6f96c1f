"""Result codes and the exception that carries them."""

from __future__ import annotations

import errno as _errno
import os
from typing import Tuple

from ._library import library

WATCHDOG_OK = 0
WATCHDOG_ERR_OPEN = -1
WATCHDOG_ERR_BADFD = -2
WATCHDOG_ERR_TIMEOUT = -3
WATCHDOG_ERR_MISC = -4
WATCHDOG_ERR_NAME = -5
WATCHDOG_NAME_MAX = 64

# The library refuses these before any system call and leaves errno as it
# was, so no errno belongs to them.
ARGUMENT_ERRORS = (WATCHDOG_ERR_TIMEOUT, WATCHDOG_ERR_NAME)

CODE_NAMES = {
    WATCHDOG_OK: "WATCHDOG_OK",
    WATCHDOG_ERR_OPEN: "WATCHDOG_ERR_OPEN",
    WATCHDOG_ERR_BADFD: "WATCHDOG_ERR_BADFD",
    WATCHDOG_ERR_TIMEOUT: "WATCHDOG_ERR_TIMEOUT",
    WATCHDOG_ERR_MISC: "WATCHDOG_ERR_MISC",
    WATCHDOG_ERR_NAME: "WATCHDOG_ERR_NAME",
}


def message_of(code: int) -> str:
    """The library's own message of a result code (bytes are ASCII)."""
    text: bytes = library.watchdog_strerror(code)
    return text.decode("ascii", "replace")


class WatchdogError(OSError):
    """A failed operation: the library's result code and the errno it left.

    ``code`` is the negative result code, ``name`` its constant's name,
    ``message`` the library's message for it, ``operation`` what was called.
    ``errno`` is errno as the C call left it, 0 when it set none (the argument
    errors), and ``strerror`` its text or None.
    """

    __module__ = "revozavoz"

    code: int
    name: str
    message: str
    operation: str

    def __init__(self, operation: str, code: int, errno: int) -> None:
        if code in ARGUMENT_ERRORS:
            errno = 0
        super().__init__(errno, os.strerror(errno) if errno else None)
        self.operation = operation
        self.code = code
        self.name = CODE_NAMES.get(code, "unknown code")
        self.message = message_of(code)

    def __str__(self) -> str:
        text = f"{self.operation}: {self.message}"
        if self.errno:
            symbol = _errno.errorcode.get(self.errno, str(self.errno))
            text += f" ({symbol}: {self.strerror})"
        return text

    def __reduce__(self) -> Tuple[type, Tuple[str, int, int]]:
        return (type(self), (self.operation, self.code, self.errno or 0))


def closed_error(operation: str) -> WatchdogError:
    """What the C call would answer for a descriptor no longer open.

    Given instead of making the call, since the descriptor's number may
    already belong to another file.
    """
    return WatchdogError(operation, WATCHDOG_ERR_BADFD, _errno.EBADF)
