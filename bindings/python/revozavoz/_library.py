"""Loads revozavoz.so.1 and declares its functions for ctypes.

:func:`call` hands back errno as the C call left it (a Registration does the
same for the calls on its handle): with ``use_errno=True`` ctypes moves errno
into a copy of its own the moment the foreign function returns, where no
system call Python makes afterwards can reach it.
"""

from __future__ import annotations

import ctypes
import os
from typing import Any, Callable, Tuple

LIBRARY_FILE = "revozavoz.so.1"
LIBRARY_VARIABLE = "REVOZAVOZ_LIBRARY"

_int32 = ctypes.c_int32
_name = ctypes.c_char_p
# The functions that take a handle alone get it as a plain Python int, which
# ctypes passes as a C int (int32_t on every Linux ABI) without the
# conversion argtypes would add to every heartbeat; the binding's handles
# are always 1 or more.
_HANDLE_ONLY = None
_PROTOTYPES = {
    "watchdog_strerror": (ctypes.c_char_p, (_int32,)),
    "watchdog_init_start": (_int32, (_int32,)),
    "watchdog_init_done": (_int32, ()),
    "watchdog_register": (_int32, (_name,)),
    "watchdog_get_fd": (_int32, _HANDLE_ONLY),
    "watchdog_release": (_int32, _HANDLE_ONLY),
    "watchdog_settimeout": (_int32, (_int32, _int32)),
    "watchdog_trigger": (_int32, _HANDLE_ONLY),
    "watchdog_announce": (_int32, (_name, _int32)),
    "watchdog_wait": (_int32, _HANDLE_ONLY),
    "watchdog_poll": (_int32, _HANDLE_ONLY),
}


def _where_the_loader_looked() -> str:
    search_path = os.environ.get("LD_LIBRARY_PATH")
    listed = repr(search_path) if search_path else "unset"
    return (
        f"the dynamic loader looked in LD_LIBRARY_PATH ({listed}), in its cache "
        "/etc/ld.so.cache and in the system directories (/lib, /usr/lib and their "
        "multiarch directories); install the library and run ldconfig, or set "
        f"{LIBRARY_VARIABLE} to its path"
    )


def _load() -> ctypes.CDLL:
    override = os.environ.get(LIBRARY_VARIABLE)
    target = override or LIBRARY_FILE
    try:
        library = ctypes.CDLL(target, use_errno=True)
    except OSError as failure:
        if override:
            where = f"{LIBRARY_VARIABLE}={override!r}"
        else:
            where = _where_the_loader_looked()
        raise ImportError(f"revozavoz: cannot load {target} ({failure}); {where}") from failure
    for symbol, (result, arguments) in _PROTOTYPES.items():
        try:
            function = getattr(library, symbol)
        except AttributeError:
            raise ImportError(
                f"revozavoz: {library._name} has no {symbol}: it is not {LIBRARY_FILE}"
            ) from None
        function.restype = result
        if arguments is not _HANDLE_ONLY:
            function.argtypes = arguments
    return library


library = _load()
#: The name the library was loaded by: the override, or revozavoz.so.1 for the loader's search.
library_path: str = library._name


def call(function: Callable[..., int], *arguments: Any) -> Tuple[int, int]:
    """The C function's result and the errno it left.

    A signal handler may run between any two steps here and may call the
    library itself: each call therefore puts back the errno copy it found,
    so that a call it interrupted still reads its own errno.
    """
    found = ctypes.get_errno()
    result = function(*arguments)
    left = ctypes.get_errno()
    if left != found:
        ctypes.set_errno(found)
    return result, left
