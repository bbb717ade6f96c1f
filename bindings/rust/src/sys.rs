//! The raw declarations of `revozavoz.h`.
//!
//! Each function returns the library's result code and leaves `errno` as the
//! failing system call left it; see the man pages, starting with
//! `revozavoz(3)`. The safe API of this crate is built on these alone.

use std::os::raw::c_char;

/// Success.
pub const WATCHDOG_OK: i32 = 0;
/// The node passed its tests but would not open.
pub const WATCHDOG_ERR_OPEN: i32 = -1;
/// A handle below 1, `EBADF`, or no usable device node (`ENODEV`).
pub const WATCHDOG_ERR_BADFD: i32 = -2;
/// A timeout or start-up number out of range.
pub const WATCHDOG_ERR_TIMEOUT: i32 = -3;
/// A read or write failed with another errno.
pub const WATCHDOG_ERR_MISC: i32 = -4;
/// A null name, or one longer than [`WATCHDOG_NAME_MAX`].
pub const WATCHDOG_ERR_NAME: i32 = -5;
/// The longest client name in bytes, not counting the terminating NUL.
pub const WATCHDOG_NAME_MAX: usize = 64;

// The library has no "lib" prefix, so it is named by its file name: the
// linker gets -l:revozavoz.so.1, and so does every crate that links this one.
#[link(name = "revozavoz.so.1", kind = "dylib", modifiers = "+verbatim")]
extern "C" {
    /// The constant message of any code; never null.
    pub fn watchdog_strerror(code: i32) -> *const c_char;
    /// Sends "init-start N" over a connection of its own.
    pub fn watchdog_init_start(number: i32) -> i32;
    /// Sends "init-done" over a connection of its own.
    pub fn watchdog_init_done() -> i32;
    /// Registers under `name` (NUL-terminated); a client handle (1 or more) or a code.
    pub fn watchdog_register(name: *const c_char) -> i32;
    /// The descriptor behind a handle: the handle minus one.
    pub fn watchdog_get_fd(handle: i32) -> i32;
    /// Sends "release", then closes the descriptor.
    pub fn watchdog_release(handle: i32) -> i32;
    /// Sends "timeout N", in the driver's unit.
    pub fn watchdog_settimeout(handle: i32, timeout: i32) -> i32;
    /// Sends "trigger": one system call.
    pub fn watchdog_trigger(handle: i32) -> i32;
    /// Sends "start NAME", then "timeout N" when `timeout` is positive.
    pub fn watchdog_announce(name: *const c_char, timeout: i32) -> i32;
    /// Blocks until an event byte is readable and consumes it: 1 or a code.
    pub fn watchdog_wait(handle: i32) -> i32;
    /// Consumes a pending event byte without blocking: 1, 0 (none) or a code.
    pub fn watchdog_poll(handle: i32) -> i32;
}
