"""A registration with the watchdog: the client handle behind a Python object.

The C library keeps no record of handles: after a release the descriptor's
number is free, the next open may take it, and an old handle then names that
other file. So the handle lives only here and every call reads it under the
registration's lock: the calls that return at once hold the lock throughout,
and release or close waits for a wait() in another thread to leave before the
number is given up. Each call reads the handle with nothing between that and
the C call at which CPython (3.11 and later) would run a signal handler, so
a handler that ends the registration in the same thread cannot either. A call on a released registration is answered as the C
call would answer a closed descriptor (WATCHDOG_ERR_BADFD, EBADF) without
being made.
"""

from __future__ import annotations

import asyncio
import os
import threading
from ctypes import get_errno, set_errno
import warnings
from types import TracebackType
from typing import AsyncIterator, Callable, Dict, NoReturn, Optional, Type

from ._arguments import Name, encode_name, to_int32
from ._errors import WatchdogError, closed_error
from ._library import call, library

_register = library.watchdog_register
_get_fd = library.watchdog_get_fd
_release = library.watchdog_release
_settimeout = library.watchdog_settimeout
_trigger = library.watchdog_trigger
_wait = library.watchdog_wait
_poll = library.watchdog_poll


class _Reader:
    """An events() iterator waiting for its descriptor to become readable."""

    def __init__(self, loop: asyncio.AbstractEventLoop, fd: int) -> None:
        self.loop = loop
        self.fd = fd
        self.woken: asyncio.Future[None] = loop.create_future()

    def wake(self) -> None:
        if not self.woken.done():
            self.woken.set_result(None)

    def stop(self) -> None:
        self.loop.remove_reader(self.fd)
        self.wake()


class Registration:
    """A registration under ``name`` (str, sent as UTF-8, or bytes).

    With ``timeout`` it also sets the timeout, in the driver's unit; if that
    fails the registration is closed and the error raised. Used as a context
    manager it releases when the block ends normally (or by ``sys.exit(0)``)
    and closes without releasing when the block raised, so that the watchdog
    sees the failure.
    """

    __module__ = "revozavoz"

    _handle = 0  # 0: released or closed; set before anything can fail

    def __init__(self, name: Name, timeout: Optional[int] = None) -> None:
        # Reentrant: a signal handler may end the registration while its
        # thread is inside a call.
        self._lock = threading.RLock()
        self._wait_left = threading.Condition(self._lock)
        self._waiting: Dict[int, int] = {}  # thread: its wait() calls under way
        self._reader: Optional[_Reader] = None
        encoded = encode_name(name)
        checked = None if timeout is None else to_int32("timeout", timeout)
        handle, errno = call(_register, encoded)
        if handle < 0:
            raise WatchdogError("register", handle, errno)
        self._handle = handle
        self.name = encoded
        if checked is not None:
            try:
                self.set_timeout(checked)
            except BaseException:
                self.close()
                raise

    def _call_on_handle(self, operation: str, function: Callable[..., int], *arguments: int) -> int:
        # The caller holds the lock, or is counted in as a waiter. Nothing
        # lies between reading the handle and the C call at which CPython
        # (3.11 and later) would run a signal handler. The errno copy is
        # read as the C call left it, and the one found put back for a call
        # this one may have interrupted from a handler.
        found = get_errno()
        handle = self._handle
        if handle <= 0:
            raise closed_error(operation)
        result: int = function(handle, *arguments)
        left = get_errno()
        if left != found:
            set_errno(found)
        if result < 0:
            raise WatchdogError(operation, result, left)
        return result

    def trigger(self) -> None:
        """Triggers the watchdog ("trigger"): one write(2)."""
        with self._lock:
            self._call_on_handle("trigger", _trigger)

    def set_timeout(self, timeout: int) -> None:
        """Sets the timeout ("timeout N"), in the driver's unit."""
        checked = to_int32("timeout", timeout)
        with self._lock:
            self._call_on_handle("set_timeout", _settimeout, checked)

    def poll(self) -> bool:
        """Takes one pending event without blocking; False when none is pending.

        Leaves the descriptor non-blocking, so a later trigger can fail with
        EAGAIN when the driver cannot take it at once, as in C.
        """
        with self._lock:
            return self._call_on_handle("poll", _poll) == 1

    def wait(self) -> None:
        """Blocks until the device has an event and takes it.

        Leaves the descriptor blocking. A signal ends the wait with
        WATCHDOG_ERR_MISC and errno EINTR, as in C; nothing is retried.
        Other calls go on meanwhile, but release or close from another thread
        waits until this returns.
        """
        me = threading.get_ident()
        with self._lock:
            if self._handle <= 0:
                raise closed_error("wait")
            self._waiting[me] = self._waiting.get(me, 0) + 1
        try:
            # Counted in, so no other thread can give the number up now; the
            # handle is read again, since a release may have come just before.
            self._call_on_handle("wait", _wait)
        finally:
            with self._lock:
                left = self._waiting[me] - 1
                if left:
                    self._waiting[me] = left
                else:
                    del self._waiting[me]
                    self._wait_left.notify_all()

    def fileno(self) -> int:
        """The registration's descriptor, for selectors and loop.add_reader.

        Raises ValueError once released or closed, as a closed file does, so
        that selectors can still unregister it.
        """
        handle = self._handle
        if handle <= 0:
            raise ValueError("the registration is released or closed")
        fd: int = _get_fd(handle)
        return fd

    @property
    def closed(self) -> bool:
        """True once released or closed."""
        return self._handle <= 0

    # Ending the registration.

    def _await_other_waits(self) -> None:
        # Called with the handle already taken away, so no new wait starts.
        # A thread's own wait is left out: a signal handler may end the
        # registration in the middle of it, once its C call has returned.
        me = threading.get_ident()
        while any(thread != me for thread in self._waiting):
            self._wait_left.wait()

    def _stop_reader(self) -> None:
        # The loop must forget the descriptor before its number is given up,
        # or it would later drop whatever reader took the number next.
        reader, self._reader = self._reader, None
        if reader is None:
            return
        try:
            running: Optional[asyncio.AbstractEventLoop] = asyncio.get_running_loop()
        except RuntimeError:
            running = None
        if running is reader.loop:
            reader.stop()
            return
        try:
            reader.loop.call_soon_threadsafe(reader.stop)
        except RuntimeError:  # that loop is closed, and its reader with it
            pass

    def release(self) -> None:
        """Sends "release" and closes the descriptor.

        When the write fails the registration stays open and may be released
        again (or closed).
        """
        with self._lock:
            handle = self._handle
            if handle <= 0:
                raise closed_error("release")
            self._handle = 0  # no call may start on it while it goes
            self._await_other_waits()
            self._stop_reader()
            result, errno = call(_release, handle)
            if result < 0:
                self._handle = handle
                raise WatchdogError("release", result, errno)

    def close(self) -> None:
        """Closes the descriptor without sending "release": the watchdog sees a
        client that stopped. Does nothing once released or closed."""
        with self._lock:
            handle = self._handle
            if handle <= 0:
                return
            self._handle = 0
            self._await_other_waits()
            self._stop_reader()
            os.close(_get_fd(handle))

    def __enter__(self) -> Registration:
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        raised: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        clean = raised is None or (isinstance(raised, SystemExit) and raised.code in (0, None))
        if not clean:
            try:
                self.close()
            except OSError:
                pass  # the block's own exception is the one to see
            return
        if self.closed:
            return
        try:
            self.release()
        except BaseException:
            try:
                self.close()
            except OSError:
                pass
            raise

    def __del__(self) -> None:
        if self._handle <= 0:
            return
        warnings.warn(f"{self!r} was neither released nor closed", ResourceWarning, source=self)
        try:
            self.close()
        except Exception:
            pass

    def __reduce_ex__(self, protocol: object) -> NoReturn:
        # A copy would share the handle and close it twice.
        raise TypeError("a Registration cannot be copied or pickled")

    def __repr__(self) -> str:
        handle = self._handle
        state = "closed" if handle <= 0 else f"fd={_get_fd(handle)}"
        return f"<revozavoz.Registration {getattr(self, 'name', None)!r} {state}>"

    # asyncio.

    async def events(self) -> AsyncIterator[int]:
        """Yields once per device event, counting from 1; never blocks the loop.

        Waits with loop.add_reader and takes each event with poll(). The
        iteration ends when the registration is released or closed; a failed
        poll raises. One events() iterator at a time per registration.
        """
        loop = asyncio.get_running_loop()
        taken = 0
        if self.closed:
            raise closed_error("poll")
        while not self.closed:
            if self.poll():
                taken += 1
                yield taken
                continue
            with self._lock:
                if self.closed:
                    return
                if self._reader is not None:
                    raise RuntimeError("another events() iterator is waiting on this registration")
                reader = _Reader(loop, self.fileno())
                loop.add_reader(reader.fd, reader.wake)
                self._reader = reader
            try:
                await reader.woken
            finally:
                with self._lock:
                    if self._reader is reader:
                        self._reader = None
                        loop.remove_reader(reader.fd)
