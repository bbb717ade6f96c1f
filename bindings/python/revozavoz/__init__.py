"""Python binding of revozavoz.so.1, the client library of the ZAZ system watchdog.

Every operation calls the C library, which forms and sends the commands; a
failure raises :class:`WatchdogError` with the library's code and the errno
the C call left.

    with revozavoz.Registration("telemetry", timeout=10) as watchdog:
        while running:
            watchdog.wait()
            watchdog.trigger()

The library is found by the dynamic loader's search for revozavoz.so.1, or
at the path in the environment variable REVOZAVOZ_LIBRARY.
"""

from ._arguments import Name
from ._errors import (
    WATCHDOG_ERR_BADFD,
    WATCHDOG_ERR_MISC,
    WATCHDOG_ERR_NAME,
    WATCHDOG_ERR_OPEN,
    WATCHDOG_ERR_TIMEOUT,
    WATCHDOG_NAME_MAX,
    WATCHDOG_OK,
    WatchdogError,
)
from ._library import library_path
from ._one_shots import announce, init_done, init_start, strerror
from ._registration import Registration

__version__ = "1.0.0"

__all__ = [
    "Name",
    "Registration",
    "WATCHDOG_ERR_BADFD",
    "WATCHDOG_ERR_MISC",
    "WATCHDOG_ERR_NAME",
    "WATCHDOG_ERR_OPEN",
    "WATCHDOG_ERR_TIMEOUT",
    "WATCHDOG_NAME_MAX",
    "WATCHDOG_OK",
    "WatchdogError",
    "announce",
    "init_done",
    "init_start",
    "library_path",
    "strerror",
]
