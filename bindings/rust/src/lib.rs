//! Rust binding of `revozavoz.so.1`, the client library of the ZAZ system
//! watchdog behind `/dev/watchdog`.
//!
//! Every call goes to the C library, which forms and sends each command; this
//! crate adds types, not system calls. A heartbeat
//! ([`Registration::trigger`]) is one `write(2)`, and nothing here allocates.
//!
//! ```no_run
//! use revozavoz::{Registration, Timeout};
//!
//! fn main() -> Result<(), Box<dyn std::error::Error>> {
//!     let mut watchdog = Registration::register("telemetry")?;
//!     watchdog.set_timeout(Timeout(10))?; // in the driver's unit
//!     for _ in 0..100 {
//!         watchdog.wait()?; // blocks until the device pings
//!         watchdog.trigger()?;
//!     }
//!     watchdog.release()?;
//!     Ok(())
//! }
//! ```
//!
//! A `?` that leaves the function early drops the registration, which closes
//! it without "release", so the watchdog sees the failure; see
//! [`Registration`] for why, and for which operations may run on several
//! threads at once.
//!
//! # Errors and `errno`
//!
//! Each failure is an [`Error`], one variant per result code of the library,
//! carrying the `errno` of the failed system call as an [`std::io::Error`],
//! read at once after the call. Arguments are checked by the library alone,
//! as in C: `Timeout(0)` reaches it and comes back as [`Error::Timeout`]. On
//! success `errno` is left exactly as the library left it: after an
//! [`announce`] whose timeout write failed, which the library does not report,
//! [`std::io::Error::last_os_error`] still shows why.
//!
//! # Linking
//!
//! The library's file name has no `lib` prefix, so [`sys`] names it verbatim
//! (`-l:revozavoz.so.1`). The build script adds `REVOZAVOZ_LIB_DIR` to the
//! linker's search path when it is set (a build tree), else the `libdir` of
//! an installed `revozavoz.pc`. A folder the loader does not search by
//! itself becomes the run path of this crate's own programs, and reaches
//! other packages as `DEP_REVOZAVOZ_RPATH`, for their build script to pass
//! on (`cargo:rustc-link-arg=-Wl,-rpath,DIR`); see the README.

#![warn(missing_docs)]

mod error;
mod name;
mod registration;
pub mod sys;

// The READMEs' Rust examples compile as doctests.
#[doc = include_str!("../README.md")]
#[cfg(doctest)]
pub struct ReadmeDoctests;
#[doc = include_str!("../../../README.md")]
#[cfg(doctest)]
pub struct ProjectReadmeDoctests;

pub use error::{strerror, Error};
pub use name::Name;
pub use registration::{Registration, ReleaseError};

use error::check;
use name::with_name;

/// The longest client name in bytes (`WATCHDOG_NAME_MAX`).
pub const NAME_MAX: usize = sys::WATCHDOG_NAME_MAX;

/// A timeout in the driver's unit, sent to the driver as it is.
///
/// The unit is the driver's own (seconds on some boards, milliseconds on
/// others), which is why this is a number and not a
/// [`Duration`](std::time::Duration): a `Duration` would claim a unit the
/// library cannot know. The library checks the range:
/// [`Registration::set_timeout`] takes 1 or more, [`announce`] 0 or more.
#[derive(Clone, Copy, Debug, PartialEq, Eq, PartialOrd, Ord, Hash)]
pub struct Timeout(pub i32);

/// Reports the start of an initialisation phase: "init-start N"
/// (`watchdog_init_start`), over a connection of its own that is closed
/// before it returns. `number` must be 0 or more ([`Error::Timeout`]); its
/// meaning is the driver's.
pub fn init_start(number: i32) -> Result<(), Error> {
    // SAFETY: a plain integer.
    check(unsafe { sys::watchdog_init_start(number) }).map(|_| ())
}

/// Reports the end of an initialisation phase: "init-done"
/// (`watchdog_init_done`), over a connection of its own.
pub fn init_done() -> Result<(), Error> {
    // SAFETY: takes no argument.
    check(unsafe { sys::watchdog_init_done() }).map(|_| ())
}

/// Names a client without registering: "start NAME", then "timeout N" when
/// `timeout` is above 0 (`watchdog_announce`), over a connection of its own.
///
/// `Ok` once the start command is written: a failed timeout write is not
/// reported, and its `errno` is left for
/// [`std::io::Error::last_os_error`]. A negative timeout is
/// [`Error::Timeout`], whatever the name.
pub fn announce<N: Name + ?Sized>(name: &N, timeout: Timeout) -> Result<(), Error> {
    // SAFETY: with_name passes a NUL-terminated buffer that outlives the call.
    with_name(name, |name| unsafe { sys::watchdog_announce(name, timeout.0) }).map(|_| ())
}
