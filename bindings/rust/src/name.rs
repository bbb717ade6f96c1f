use crate::error::{check, Error};
use crate::sys::WATCHDOG_NAME_MAX;
use std::ffi::{CStr, CString};
use std::os::raw::c_char;

mod sealed {
    pub trait Sealed {}
}

/// A client name: a [`CStr`] or [`CString`], a `str` or `String` (its UTF-8
/// bytes), or a byte slice, array or `Vec`.
///
/// The library checks the length; this crate does not check it again. A C
/// string goes to the library as it is. Other names are copied, at most one
/// byte past [`NAME_MAX`](crate::NAME_MAX), into a NUL-terminated buffer on the
/// stack, so an overlong one still reaches the library's check and costs no
/// allocation. A NUL inside such a name would cut it short without anyone
/// noticing, so the library gets a null name instead, which it refuses with
/// [`Error::Name`] before any system call.
pub trait Name: sealed::Sealed {
    #[doc(hidden)]
    fn name_bytes(&self) -> NameBytes<'_>;
}

#[doc(hidden)]
pub enum NameBytes<'a> {
    C(&'a CStr),
    Plain(&'a [u8]),
}

macro_rules! plain_names {
    ($([$($generic:tt)*] $t:ty;)*) => {$(
        impl<$($generic)*> sealed::Sealed for $t {}
        impl<$($generic)*> Name for $t {
            fn name_bytes(&self) -> NameBytes<'_> {
                NameBytes::Plain(AsRef::<[u8]>::as_ref(self))
            }
        }
    )*};
}

plain_names! {
    [] str;
    [] String;
    [] [u8];
    [] Vec<u8>;
    [const N: usize] [u8; N];
}

impl sealed::Sealed for CStr {}
impl Name for CStr {
    fn name_bytes(&self) -> NameBytes<'_> {
        NameBytes::C(self)
    }
}

impl sealed::Sealed for CString {}
impl Name for CString {
    fn name_bytes(&self) -> NameBytes<'_> {
        NameBytes::C(self)
    }
}

impl<T: Name + ?Sized> sealed::Sealed for &T {}
impl<T: Name + ?Sized> Name for &T {
    fn name_bytes(&self) -> NameBytes<'_> {
        (**self).name_bytes()
    }
}

/// Calls `call` with the name as a C string and checks its result code.
pub(crate) fn with_name<N: Name + ?Sized>(name: &N, call: impl FnOnce(*const c_char) -> i32) -> Result<i32, Error> {
    match name.name_bytes() {
        NameBytes::C(name) => check(call(name.as_ptr())),
        NameBytes::Plain(bytes) => {
            // One byte more than the longest name lets the library see that a
            // longer one is too long.
            let kept = &bytes[..bytes.len().min(WATCHDOG_NAME_MAX + 1)];
            if kept.contains(&0) {
                // Cut short at the NUL, the name would be another: give the
                // library no name, which it refuses as it refuses any bad one,
                // after the checks it makes first.
                return check(call(std::ptr::null()));
            }
            let mut buffer = [0u8; WATCHDOG_NAME_MAX + 2];
            buffer[..kept.len()].copy_from_slice(kept);
            check(call(buffer.as_ptr().cast()))
        }
    }
}
