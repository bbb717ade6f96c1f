//! watched_daemon_rs: a daemon kept under the ZAZ system watchdog, in Rust.
//!
//! Registers, sets its timeout, then loops: it waits for the device's event
//! (or, with --poll, does other work and checks for the event in between) and
//! triggers. SIGTERM or SIGINT makes it release its registration and exit 0.
//! --stall-after simulates a hang: it stops triggering and the watchdog
//! expires. Any failure ends it with status 1 and without release, so the
//! watchdog sees it.
//!
//!   watched_daemon_rs [--name NAME] [--timeout N] [--poll MS] [--stall-after SECONDS]
//!
//! Copy it freely. It depends on the revozavoz crate alone; a daemon that
//! already has a signal-handling crate or an async runtime would use that
//! instead of the two C calls below.
use revozavoz::{Error, Registration, Timeout};
use std::io::ErrorKind;
use std::os::raw::c_int;
use std::process::ExitCode;
use std::sync::atomic::{AtomicBool, Ordering};
use std::time::{Duration, Instant};

static STOP_REQUESTED: AtomicBool = AtomicBool::new(false);

extern "C" fn request_stop(_signal: c_int) {
    STOP_REQUESTED.store(true, Ordering::SeqCst);
}

extern "C" {
    fn signal(signal: c_int, handler: extern "C" fn(c_int)) -> usize;
    fn siginterrupt(signal: c_int, interrupt: c_int) -> c_int;
}

const SIGINT: c_int = 2;
const SIGTERM: c_int = 15;

fn stop_on_signals() {
    for sig in [SIGTERM, SIGINT] {
        // SAFETY: the handler only stores to an atomic. siginterrupt drops
        // SA_RESTART, so a signal interrupts a blocking wait (Error::Misc with
        // EINTR) and the loop sees the request.
        unsafe {
            signal(sig, request_stop);
            siginterrupt(sig, 1);
        }
    }
}

fn stopping() -> bool {
    STOP_REQUESTED.load(Ordering::SeqCst)
}

fn interrupted(error: &Error) -> bool {
    error.os_error().map(std::io::Error::kind) == Some(ErrorKind::Interrupted)
}

struct Options {
    name: String,
    timeout: Timeout, // in the driver's unit
    poll_every: Option<Duration>,
    stall_after: Option<Duration>,
}

fn parse_positive(text: &str) -> Option<i32> {
    text.parse().ok().filter(|value| *value >= 1)
}

fn parse_options() -> Option<Options> {
    let mut options = Options {
        name: "watched_daemon_rs".into(),
        timeout: Timeout(10),
        poll_every: None,
        stall_after: None,
    };
    let mut args = std::env::args().skip(1);
    while let Some(option) = args.next() {
        let value = args.next()?;
        match option.as_str() {
            "--name" => options.name = value,
            "--timeout" => options.timeout = Timeout(parse_positive(&value)?),
            "--poll" => options.poll_every = Some(Duration::from_millis(parse_positive(&value)? as u64)),
            "--stall-after" => options.stall_after = Some(Duration::from_secs(parse_positive(&value)? as u64)),
            _ => return None,
        }
    }
    Some(options)
}

fn fail(what: &str, error: impl std::fmt::Display) -> ExitCode {
    eprintln!("watched_daemon_rs: {what}: {error:#}");
    ExitCode::FAILURE
}

fn main() -> ExitCode {
    let Some(options) = parse_options() else {
        eprintln!("usage: watched_daemon_rs [--name NAME] [--timeout N] [--poll MS] [--stall-after SECONDS]");
        return ExitCode::from(2);
    };
    stop_on_signals();

    let mut watchdog = match Registration::register(&options.name) {
        Ok(watchdog) => watchdog,
        Err(e) => return fail("register", e),
    };
    if let Err(e) = watchdog.set_timeout(options.timeout) {
        return fail("timeout", e);
    }
    let started = Instant::now();

    while !stopping() {
        if options.stall_after.map_or(false, |after| started.elapsed() >= after) {
            eprintln!("watched_daemon_rs: stalling now (no more triggers)");
            while !stopping() {
                std::thread::sleep(Duration::from_secs(1)); // a signal cuts it short
            }
            break;
        }
        let event = match options.poll_every {
            Some(every) => {
                std::thread::sleep(every); // the daemon's real work goes here
                watchdog.poll()
            }
            None => watchdog.wait().map(|()| true),
        };
        match event {
            Ok(false) => continue, // no event yet
            Ok(true) => {}
            Err(e) if interrupted(&e) => continue, // a signal: the loop checks the request
            Err(e) => return fail(if options.poll_every.is_some() { "poll" } else { "wait" }, e),
        }
        if let Err(e) = watchdog.trigger() {
            return fail("trigger", e);
        }
    }

    match watchdog.release() {
        Ok(()) => ExitCode::SUCCESS,
        Err(e) => fail("release", e),
    }
}
