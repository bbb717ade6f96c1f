use crate::sys;
use std::ffi::CStr;
use std::fmt;
use std::io;

/// A failure reported by the library: one variant per result code.
///
/// The variants that come from a system call carry the `errno` it left, read
/// at once after the library returned, before anything else could change it.
/// The argument errors ([`Error::Timeout`], [`Error::Name`]) make no system
/// call and carry none.
///
/// `{}` shows the library's own message (`watchdog_strerror`), and
/// [`source`](std::error::Error::source) gives the cause; `{:#}` shows both
/// on one line: "Unable to open ZAZ watchdog device. Perhaps already
/// registered. (Device or resource busy (os error 16))". `{:?}` reads the
/// same, so that a `main` that returns the error prints it so.
pub enum Error {
    /// `WATCHDOG_ERR_OPEN` (-1): the node passed its tests but would not open
    /// (`EACCES`, `EBUSY`, ...).
    Open(io::Error),
    /// `WATCHDOG_ERR_BADFD` (-2): a write or read failed with `EBADF`, or no
    /// usable device node exists (`ENODEV`).
    BadFd(io::Error),
    /// `WATCHDOG_ERR_TIMEOUT` (-3): a timeout or start-up number out of range.
    Timeout,
    /// `WATCHDOG_ERR_MISC` (-4): a write or read failed with another errno,
    /// `EINTR` and `EAGAIN` included.
    Misc(io::Error),
    /// `WATCHDOG_ERR_NAME` (-5): a name longer than [`NAME_MAX`](crate::NAME_MAX)
    /// bytes, or, from a Rust string or byte slice, one with a NUL in it.
    Name,
}

impl Error {
    // `errno` is an argument so that the caller reads it first.
    fn from_code(code: i32, errno: io::Error) -> Error {
        match code {
            sys::WATCHDOG_ERR_OPEN => Error::Open(errno),
            sys::WATCHDOG_ERR_TIMEOUT => Error::Timeout,
            sys::WATCHDOG_ERR_NAME => Error::Name,
            sys::WATCHDOG_ERR_BADFD => Error::BadFd(errno),
            // The library returns no other code.
            _ => Error::Misc(errno),
        }
    }

    /// The library's result code, from -1 to -5.
    pub fn code(&self) -> i32 {
        match self {
            Error::Open(_) => sys::WATCHDOG_ERR_OPEN,
            Error::BadFd(_) => sys::WATCHDOG_ERR_BADFD,
            Error::Timeout => sys::WATCHDOG_ERR_TIMEOUT,
            Error::Misc(_) => sys::WATCHDOG_ERR_MISC,
            Error::Name => sys::WATCHDOG_ERR_NAME,
        }
    }

    /// The `errno` of the failed system call, if one failed.
    pub fn os_error(&self) -> Option<&io::Error> {
        match self {
            Error::Open(e) | Error::BadFd(e) | Error::Misc(e) => Some(e),
            Error::Timeout | Error::Name => None,
        }
    }

    /// The raw `errno` of the failed system call, if one failed.
    pub fn raw_os_error(&self) -> Option<i32> {
        self.os_error().and_then(io::Error::raw_os_error)
    }

    /// The library's message for this error's code.
    pub fn message(&self) -> &'static str {
        strerror(self.code())
    }
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str(self.message())?;
        match self.os_error() {
            Some(cause) if f.alternate() => write!(f, " ({cause})"),
            _ => Ok(()),
        }
    }
}

// What `main` prints after "Error: " when it returns an `Err`: the message
// and the errno, not the variant and the fields of an io::Error.
impl fmt::Debug for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "{self:#}")
    }
}

impl std::error::Error for Error {
    fn source(&self) -> Option<&(dyn std::error::Error + 'static)> {
        self.os_error().map(|e| e as _)
    }
}

/// The library's message of any result code (`watchdog_strerror`): "No
/// error." for 0 and above, "Unknown error." below -5.
pub fn strerror(code: i32) -> &'static str {
    // SAFETY: never null; a constant of the library, which stays loaded.
    let message = unsafe { CStr::from_ptr(sys::watchdog_strerror(code)) };
    // The messages are ASCII.
    message.to_str().unwrap_or("Unknown error.")
}

/// A result code as a `Result`, with `errno` read before anything else runs.
#[inline]
pub(crate) fn check(code: i32) -> Result<i32, Error> {
    if code >= 0 {
        Ok(code)
    } else {
        Err(Error::from_code(code, io::Error::last_os_error()))
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn each_code_shows_the_library_message_and_keeps_its_cause() {
        let busy = || io::Error::from_raw_os_error(16);
        let cases = [
            (
                Error::from_code(-1, busy()),
                -1,
                "Unable to open ZAZ watchdog device. Perhaps already registered.",
            ),
            (Error::from_code(-2, busy()), -2, "A file descriptor is invalid."),
            (Error::from_code(-3, busy()), -3, "The set timeout is not valid."),
            (
                Error::from_code(-4, busy()),
                -4,
                "Miscellaneous error during operation on a file descriptor.",
            ),
            (
                Error::from_code(-5, busy()),
                -5,
                "Name must be a C-String respecting the max length.",
            ),
        ];
        for (error, code, message) in cases {
            assert_eq!(error.code(), code);
            assert_eq!(error.to_string(), message);
            assert_eq!(strerror(code), message);
            let errno = error.raw_os_error();
            let source = std::error::Error::source(&error).map(ToString::to_string);
            assert_eq!(format!("{error:?}"), format!("{error:#}"));
            if matches!(code, -3 | -5) {
                // Argument errors: the errno was not theirs.
                assert_eq!((errno, source), (None, None));
                assert_eq!(format!("{error:#}"), message);
            } else {
                assert_eq!(errno, Some(16));
                assert_eq!(source, Some(busy().to_string()));
                assert_eq!(format!("{error:#}"), format!("{message} ({})", busy()));
            }
        }
        assert_eq!(strerror(0), "No error.");
        assert_eq!(strerror(7), "No error.");
        assert_eq!(strerror(-6), "Unknown error.");
        assert_eq!(strerror(i32::MIN), "Unknown error.");
    }
}
