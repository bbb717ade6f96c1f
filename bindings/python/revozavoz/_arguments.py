"""Turns Python arguments into what the C functions take, losing nothing.

ctypes would silently cut a name at its first NUL byte and wrap an integer
that does not fit 32 bits; both would change what reaches the driver, so
they are refused here. Everything the library checks itself (the name's
length, the range of a timeout) is left to it.
"""

from __future__ import annotations

import operator
from typing import Optional, Union

Name = Union[str, bytes]

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1


def encode_name(name: Optional[Name]) -> Optional[bytes]:
    if name is None:  # the library refuses a null name with its own code
        return None
    if isinstance(name, str):
        data = name.encode("utf-8")
    elif isinstance(name, bytes):
        data = name
    else:
        raise TypeError(f"name must be str or bytes, not {type(name).__name__}")
    if b"\0" in data:
        raise ValueError("name holds a NUL byte, which a C string cannot carry")
    return data


def to_int32(what: str, value: int) -> int:
    number = operator.index(value)
    if not INT32_MIN <= number <= INT32_MAX:
        raise OverflowError(f"{what} {number} does not fit a 32-bit signed integer")
    return number
