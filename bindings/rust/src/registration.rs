use crate::error::{check, Error};
use crate::name::{with_name, Name};
use crate::{sys, Timeout};
use std::fmt;
use std::mem::ManuallyDrop;
use std::os::unix::io::{AsFd, AsRawFd, BorrowedFd, FromRawFd, OwnedFd, RawFd};

/// A registration with the watchdog: the open descriptor behind a client
/// handle of `watchdog_register`.
///
/// # Release is explicit; dropping is a failure
///
/// [`release`](Registration::release) sends "release" and reports whether it
/// was written. Dropping a registration that was not released closes its
/// descriptor *without* "release": the driver sees a client that went away
/// without saying goodbye, which is what a daemon that panicked, returned an
/// error through `?` or forgot to release has done. Releasing in `Drop`
/// would tell the watchdog all is well exactly when it is not, and would have
/// nowhere to report a failed release.
///
/// # Threads
///
/// `Registration` is [`Send`]: it is a descriptor, tied to no thread. It is
/// [`Sync`] because every operation that takes `&self` is thread-safe:
/// [`trigger`](Registration::trigger) and
/// [`set_timeout`](Registration::set_timeout) are one `write(2)` each on the
/// shared descriptor, which the kernel serialises, and the library keeps no
/// state of its own. [`wait`](Registration::wait) and
/// [`poll`](Registration::poll) take `&mut self`: each sets the `O_NONBLOCK`
/// flag of the open file description (read with `F_GETFL`, written with
/// `F_SETFL`) before it reads, so two of them at once, or a write in between,
/// would meet the other's mode. [`release`](Registration::release) takes the
/// registration by value.
///
/// The mode that `poll` leaves applies to later writes too: a `trigger`
/// after a `poll` can fail with `EAGAIN` ([`Error::Misc`]) when the driver
/// cannot take it at once; a `wait` makes the descriptor blocking again.
///
/// The descriptor is close-on-exec: a registration ends, without "release",
/// when the process executes another program. A child made by `fork(2)`
/// shares it.
pub struct Registration {
    // Always 1 or more: the descriptor plus one.
    handle: i32,
}

impl Registration {
    /// Registers under `name` (0 to [`NAME_MAX`](crate::NAME_MAX) bytes, sent
    /// unchanged): `watchdog_register`, which opens `/dev/watchdog` and writes
    /// "register NAME".
    ///
    /// Fails with [`Error::Open`], [`Error::BadFd`] (`ENODEV` when no usable
    /// node exists), [`Error::Misc`] or [`Error::Name`]; no descriptor is left
    /// open.
    pub fn register<N: Name + ?Sized>(name: &N) -> Result<Registration, Error> {
        // SAFETY: with_name passes a NUL-terminated buffer that outlives the call.
        let handle = with_name(name, |name| unsafe { sys::watchdog_register(name) })?;
        Ok(Registration { handle })
    }

    /// Sets the timeout, in the driver's unit: "timeout N"
    /// (`watchdog_settimeout`). A timeout below 1 is [`Error::Timeout`] and
    /// sends nothing.
    pub fn set_timeout(&self, timeout: Timeout) -> Result<(), Error> {
        // SAFETY: plain integers; the handle is this registration's.
        check(unsafe { sys::watchdog_settimeout(self.handle, timeout.0) }).map(|_| ())
    }

    /// Triggers the watchdog: "trigger" (`watchdog_trigger`), one `write(2)`
    /// and nothing else.
    #[inline]
    pub fn trigger(&self) -> Result<(), Error> {
        // SAFETY: as above.
        check(unsafe { sys::watchdog_trigger(self.handle) }).map(|_| ())
    }

    /// Blocks until the device sends an event and consumes it
    /// (`watchdog_wait`); leaves the descriptor blocking. Also returns at
    /// once, with `Ok`, when the descriptor is at end of file.
    ///
    /// A signal makes it fail with [`Error::Misc`] and `EINTR` (it is not
    /// retried), unless the handler was installed with `SA_RESTART`.
    pub fn wait(&mut self) -> Result<(), Error> {
        // SAFETY: as above.
        check(unsafe { sys::watchdog_wait(self.handle) }).map(|_| ())
    }

    /// Consumes a pending event without blocking (`watchdog_poll`): `true`
    /// when one was taken, `false` when none was pending. Leaves the
    /// descriptor non-blocking.
    pub fn poll(&mut self) -> Result<bool, Error> {
        // SAFETY: as above.
        check(unsafe { sys::watchdog_poll(self.handle) }).map(|taken| taken == 1)
    }

    /// Sends "release" and closes the descriptor (`watchdog_release`).
    ///
    /// When the write fails the registration stays open, as it was, and
    /// comes back inside the [`ReleaseError`]; it may be released again.
    pub fn release(self) -> Result<(), ReleaseError> {
        let this = ManuallyDrop::new(self);
        // SAFETY: as above; on success the library has closed the descriptor,
        // and `this` is never dropped.
        match check(unsafe { sys::watchdog_release(this.handle) }) {
            Ok(_) => Ok(()),
            Err(error) => Err(ReleaseError {
                registration: ManuallyDrop::into_inner(this),
                error,
            }),
        }
    }

    /// The library's client handle, for the functions of [`sys`](crate::sys).
    /// It stays owned by this registration.
    pub fn handle(&self) -> i32 {
        self.handle
    }
}

impl AsRawFd for Registration {
    /// The descriptor behind the handle (`watchdog_get_fd`), for `poll(2)` or
    /// `epoll(7)`: when it is readable, [`poll`](Registration::poll) takes the
    /// event.
    fn as_raw_fd(&self) -> RawFd {
        // SAFETY: makes no system call.
        unsafe { sys::watchdog_get_fd(self.handle) }
    }
}

impl AsFd for Registration {
    fn as_fd(&self) -> BorrowedFd<'_> {
        // SAFETY: the descriptor stays open as long as the registration lives.
        unsafe { BorrowedFd::borrow_raw(self.as_raw_fd()) }
    }
}

impl Drop for Registration {
    /// Closes the descriptor without "release": see the type's documentation.
    fn drop(&mut self) {
        // SAFETY: the registration owns its descriptor, and nothing else
        // closes it while it lives.
        drop(unsafe { OwnedFd::from_raw_fd(self.as_raw_fd()) });
    }
}

impl fmt::Debug for Registration {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_struct("Registration").field("fd", &self.as_raw_fd()).finish()
    }
}

/// A [`release`](Registration::release) whose write failed: the error and
/// the registration, still open.
///
/// Converting it into an [`Error`] (as `?` does) drops the registration,
/// which closes it without "release". `{}` and `{:?}` show the error as
/// [`Error`] does.
pub struct ReleaseError {
    registration: Registration,
    error: Error,
}

impl ReleaseError {
    /// Why the release failed.
    pub fn error(&self) -> &Error {
        &self.error
    }

    /// The registration, to trigger or release again.
    pub fn into_registration(self) -> Registration {
        self.registration
    }

    /// The registration and the error.
    pub fn into_parts(self) -> (Registration, Error) {
        (self.registration, self.error)
    }
}

impl From<ReleaseError> for Error {
    fn from(failed: ReleaseError) -> Error {
        failed.error
    }
}

impl fmt::Display for ReleaseError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        fmt::Display::fmt(&self.error, f)
    }
}

impl fmt::Debug for ReleaseError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        fmt::Debug::fmt(&self.error, f)
    }
}

impl std::error::Error for ReleaseError {
    fn source(&self) -> Option<&(dyn std::error::Error + 'static)> {
        std::error::Error::source(&self.error)
    }
}

#[cfg(test)]
mod tests {
    #[test]
    fn a_registration_may_be_shared_and_sent() {
        fn send_and_sync<T: Send + Sync>() {}
        send_and_sync::<super::Registration>();
        send_and_sync::<super::ReleaseError>();
    }
}
