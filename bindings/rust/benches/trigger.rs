// A trigger through the binding against the C call itself, on /dev/null
// standing in for /dev/watchdog (run through bench/with-fake-device.sh).
//
//   trigger              times both: the fastest of 20 runs, in ns per call
//   trigger --count N    N triggers through the binding between two marker
//                        system calls (for strace), then N through the C call;
//                        each loop is a function of its own (for callgrind)
use revozavoz::{sys, Registration};
use std::hint::black_box;
use std::os::raw::{c_int, c_void};
use std::os::unix::fs::{FileTypeExt, MetadataExt};
use std::time::Instant;

const RUNS: usize = 20;
const CALLS_PER_RUN: u32 = 200_000;

extern "C" {
    fn write(fd: c_int, buf: *const c_void, count: usize) -> isize;
}

// write(2) on descriptor -1 fails at once and shows its text in a trace.
fn marker(text: &str) {
    // SAFETY: a valid buffer; the descriptor is invalid on purpose.
    let written = unsafe { write(-1, text.as_ptr().cast(), text.len()) };
    assert_eq!(written, -1);
}

// Unmangled and never inlined, so that callgrind can count each loop alone.
#[no_mangle]
#[inline(never)]
pub extern "C" fn rust_binding_triggers(watchdog: &Registration, count: u32) {
    for _ in 0..count {
        watchdog.trigger().expect("trigger");
    }
}

#[no_mangle]
#[inline(never)]
pub extern "C" fn rust_c_call_triggers(handle: i32, count: u32) {
    for _ in 0..count {
        // SAFETY: the registration's own handle.
        let code = unsafe { sys::watchdog_trigger(handle) };
        assert!(code == sys::WATCHDOG_OK, "trigger");
    }
}

fn device_is_stand_in() -> bool {
    match (std::fs::metadata("/dev/watchdog"), std::fs::metadata("/dev/null")) {
        (Ok(node), Ok(null)) => node.file_type().is_char_device() && node.rdev() == null.rdev(),
        _ => false,
    }
}

// Nanoseconds per trigger of one run.
fn time_ns(run: impl FnOnce()) -> f64 {
    let started = Instant::now();
    run();
    started.elapsed().as_nanos() as f64 / f64::from(CALLS_PER_RUN)
}

fn main() {
    // cargo bench adds --bench.
    let args: Vec<String> = std::env::args().skip(1).filter(|a| a != "--bench").collect();
    let count = match args.as_slice() {
        [] => None,
        [flag, n] if flag == "--count" => Some(n.parse::<u32>().expect("--count takes a number")),
        _ => {
            eprintln!("usage: trigger [--count N]");
            std::process::exit(2);
        }
    };
    if !device_is_stand_in() {
        eprintln!("trigger: /dev/watchdog is not /dev/null; run me through bench/with-fake-device.sh");
        std::process::exit(2);
    }
    let watchdog = Registration::register("bench").expect("register");
    let handle = watchdog.handle();
    // The first call binds the PLT entry; measure the calls a running daemon makes.
    watchdog.trigger().expect("trigger");

    if let Some(count) = count {
        marker("begin rust trigger");
        rust_binding_triggers(&watchdog, count);
        marker("end rust trigger");
        rust_c_call_triggers(handle, count);
        return;
    }

    let (mut binding, mut c_call) = (f64::MAX, f64::MAX);
    for _ in 0..RUNS {
        binding = binding.min(time_ns(|| rust_binding_triggers(black_box(&watchdog), CALLS_PER_RUN)));
        c_call = c_call.min(time_ns(|| rust_c_call_triggers(black_box(handle), CALLS_PER_RUN)));
    }
    println!("{:<28} {:>10}", "trigger", "ns");
    println!("{:<28} {:>10.1}", "C call (watchdog_trigger)", c_call);
    println!("{:<28} {:>10.1}", "Registration::trigger", binding);
    println!("{:<28} {:>10.3}", "binding/C", binding / c_call);
    watchdog.release().expect("release");
}
