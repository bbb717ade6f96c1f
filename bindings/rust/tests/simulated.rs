// The binding against the real library under revozavoz-sim: every operation
// under every kind of fault, names and arguments, and what a registration's
// end looks like to the driver. Each test runs this test program again, under
// the simulator, as a child that does the operations and prints one line
// each; the parent compares the lines and reads the simulator's log.
mod support;

use revozavoz::{announce, init_done, init_start, Error, Registration, Timeout};
use std::ffi::CString;
use std::os::unix::io::{AsFd, AsRawFd};
use support::*;

const CHILD: &str = "REVOZAVOZ_RUST_CHILD";

fn failure(e: &Error) -> String {
    let variant = match e {
        Error::Open(_) => "Open",
        Error::BadFd(_) => "BadFd",
        Error::Timeout => "Timeout",
        Error::Misc(_) => "Misc",
        Error::Name => "Name",
    };
    match e.raw_os_error() {
        Some(errno) => format!("{variant} {}", errno_name(errno)),
        None => variant.to_owned(),
    }
}

fn outcome<T>(result: &Result<T, Error>) -> String {
    result.as_ref().map_or_else(failure, |_| "ok".to_owned())
}

fn say(what: &str, outcome: String) {
    println!("| {what}: {outcome}");
}

// The child's side: runs only under the simulator, started by a test below.
#[test]
#[ignore = "run under revozavoz-sim by the other tests"]
fn child() {
    let mode = std::env::var(CHILD).expect("started by the tests under revozavoz-sim only");
    match mode.as_str() {
        "table" => every_operation(),
        "names" => names_and_arguments(),
        "lifecycle" => lifecycle(),
        "descriptor" => descriptor(),
        _ => panic!("no child mode {mode}"),
    }
}

fn every_operation() {
    let first = Registration::register("table");
    say("register", outcome(&first));
    let first = first.ok().map(|mut watchdog| {
        say(
            "poll",
            watchdog
                .poll()
                .map_or_else(|e| failure(&e), |taken| format!("ok {taken}")),
        );
        let timeout = watchdog.set_timeout(Timeout(100));
        say("set_timeout", outcome(&timeout));
        // With a timeout the device pings at half of it.
        say(
            "wait",
            if timeout.is_ok() {
                outcome(&watchdog.wait())
            } else {
                "-".into()
            },
        );
        say("trigger", outcome(&watchdog.trigger()));
        watchdog
    });
    if first.is_none() {
        ["poll", "set_timeout", "wait", "trigger"]
            .iter()
            .for_each(|op| say(op, "-".into()));
    }
    // Dropped at once: closed without release.
    say("register again", outcome(&Registration::register("again")));
    let released = match first.map(Registration::release) {
        None => "-".into(),
        Some(Ok(())) => "ok".into(),
        // The registration comes back, still open.
        Some(Err(failed)) => {
            let error = failure(failed.error());
            format!(
                "{error} (kept: trigger {})",
                outcome(&failed.into_registration().trigger())
            )
        }
    };
    say("release", released);
    say("init_start", outcome(&init_start(0)));
    say("init_done", outcome(&init_done()));
    set_errno(0);
    let announced = announce("announced", Timeout(60000));
    let errno = errno();
    say(
        "announce",
        announced.map_or_else(|e| failure(&e), |_| format!("ok errno {}", errno_name(errno))),
    );
}

fn names_and_arguments() {
    let c_string = |length: usize| CString::new("c".repeat(length)).unwrap();
    let names: [(&str, Result<Registration, Error>); 9] = [
        ("empty", Registration::register("")),
        ("str of 64", Registration::register(&"n".repeat(64))),
        ("str of 65", Registration::register(&"n".repeat(65))),
        ("bytes of 1000", Registration::register(&vec![b'n'; 1000])),
        ("NUL inside", Registration::register("in\0side")),
        ("NUL after 70", Registration::register(&format!("{}\0", "n".repeat(70)))),
        ("raw bytes", Registration::register(b"za\xc5\xbe \n\xff")),
        ("C string of 64", Registration::register(c_string(64).as_c_str())),
        ("C string of 65", Registration::register(&c_string(65))),
    ];
    for (what, registered) in &names {
        say(what, outcome(registered));
    }
    drop(names);
    // The library tests the timeout before the name, whatever the name.
    say(
        "announce NUL inside, Timeout(-1)",
        outcome(&announce("in\0side", Timeout(-1))),
    );
    say(
        "announce NUL inside, Timeout(0)",
        outcome(&announce("in\0side", Timeout(0))),
    );
    say("announce str of 65", outcome(&announce(&"n".repeat(65), Timeout(0))));
    // Argument errors make no system call and leave errno alone.
    let watchdog = Registration::register("arguments").unwrap();
    let untouched = |what: &str, result: Result<(), Error>| {
        say(what, format!("{} errno {}", outcome(&result), errno()));
    };
    set_errno(1234);
    untouched("set_timeout(Timeout(0))", watchdog.set_timeout(Timeout(0)));
    untouched("set_timeout(Timeout(-1))", watchdog.set_timeout(Timeout(-1)));
    untouched("init_start(-1)", init_start(-1));
    untouched("announce Timeout(-1)", announce("arguments", Timeout(-1)));
    untouched(
        "register str of 65",
        Registration::register(&"n".repeat(65)).map(|_| ()),
    );
    watchdog.release().unwrap();
}

fn lifecycle() {
    drop(Registration::register("dropped").unwrap());
    // Sync: triggers from several threads on one registration.
    let shared = Registration::register("shared").unwrap();
    std::thread::scope(|s| {
        for _ in 0..4 {
            s.spawn(|| (0..25).for_each(|_| shared.trigger().unwrap()));
        }
    });
    shared.release().unwrap();
    // Send: released on another thread.
    let moved = Registration::register("moved").unwrap();
    std::thread::spawn(move || {
        moved.trigger().unwrap();
        moved.release().unwrap();
    })
    .join()
    .unwrap();
}

fn descriptor() {
    let mut watchdog = Registration::register("polled").unwrap();
    let fd = watchdog.as_raw_fd();
    say("as_raw_fd", format!("handle - {}", watchdog.handle() - fd));
    say("as_fd", format!("same: {}", watchdog.as_fd().as_raw_fd() == fd));
    say("poll before", format!("{:?}", watchdog.poll()));
    watchdog.set_timeout(Timeout(100)).unwrap();
    // The device pings at half the timeout; poll(2) sees it coming.
    say("poll(2)", format!("{:?}", wait_readable(fd, 60_000)));
    say("poll", format!("{:?}", watchdog.poll()));
    say("poll again", format!("{:?}", watchdog.poll()));
    say("trigger", outcome(&watchdog.trigger()));
    watchdog.release().unwrap();
}

/// Runs the child under the simulator; its lines, and the simulator's run.
fn run_child(sim: &std::path::Path, mode: &str, options: &[&str]) -> (Vec<String>, Finished) {
    let me = std::env::current_exe().expect("this test program");
    let args = [
        me.as_os_str(),
        "child".as_ref(),
        "--exact".as_ref(),
        "--ignored".as_ref(),
        "--nocapture".as_ref(),
    ];
    let run = SimRun::start(sim, options, &args, &[(CHILD, mode)]).finish();
    let lines = run
        .stdout
        .lines()
        .filter_map(|line| line.strip_prefix("| "))
        .map(str::to_owned)
        .collect();
    (lines, run)
}

#[test]
fn every_operation_under_every_fault() {
    let Some(sim) = simulator() else { return };
    let ops = [
        "register",
        "poll",
        "set_timeout",
        "wait",
        "trigger",
        "register again",
        "release",
        "init_start",
        "init_done",
        "announce",
    ];
    let unreachable_with = |e: &'static str| [e, "-", "-", "-", "-", e, "-", e, e, e];
    let healthy = ["ok", "ok false", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok errno 0"];
    // A row with some of its cells changed, named by operation.
    let amend = |mut row: [&'static str; 10], changes: &[(&str, &'static str)]| {
        for (op, outcome) in changes {
            row[ops.iter().position(|o| o == op).expect("an operation of the table")] = outcome;
        }
        row
    };
    let table: Vec<(&str, [&str; 10])> = vec![
        ("", healthy),
        ("--node=missing", unreachable_with("BadFd ENODEV")),
        ("--node=misc", unreachable_with("BadFd ENODEV")),
        ("--node=fifo", unreachable_with("BadFd ENODEV")),
        ("--refuse-open=EACCES", unreachable_with("Open EACCES")),
        ("--exclusive", amend(healthy, &[("register again", "Open EBUSY")])),
        (
            "--fail=register:EIO",
            amend(
                unreachable_with("Misc EIO"),
                &[("init_start", "ok"), ("init_done", "ok"), ("announce", "ok errno 0")],
            ),
        ),
        ("--fail=trigger:EBADF", amend(healthy, &[("trigger", "BadFd EBADF")])),
        ("--fail=trigger:EAGAIN", amend(healthy, &[("trigger", "Misc EAGAIN")])),
        (
            "--fail=timeout:EINTR",
            // No timeout, no ping to wait for; announce's failed timeout is
            // not reported, but errno shows it.
            amend(
                healthy,
                &[
                    ("set_timeout", "Misc EINTR"),
                    ("wait", "-"),
                    ("announce", "ok errno EINTR"),
                ],
            ),
        ),
        (
            "--fail=release:EIO",
            amend(healthy, &[("release", "Misc EIO (kept: trigger ok)")]),
        ),
        ("--fail=init-start:EIO", amend(healthy, &[("init_start", "Misc EIO")])),
        (
            "--fail=init-done:EBADF",
            amend(healthy, &[("init_done", "BadFd EBADF")]),
        ),
        ("--fail=start:EAGAIN", amend(healthy, &[("announce", "Misc EAGAIN")])),
    ];
    let mut wrong = Vec::new();
    for (fault, expected) in &table {
        let options: Vec<&str> = ["--allow-close"]
            .into_iter()
            .chain(Some(*fault).filter(|f| !f.is_empty()))
            .collect();
        let (lines, run) = run_child(&sim, "table", &options);
        let expected: Vec<String> = ops
            .iter()
            .zip(expected)
            .map(|(op, outcome)| format!("{op}: {outcome}"))
            .collect();
        if lines != expected || run.status != 0 {
            wrong.push(format!(
                "{fault:?}: status {}\n  expected {expected:?}\n  got      {lines:?}\n  stderr {}",
                run.status, run.stderr
            ));
        }
    }
    assert!(wrong.is_empty(), "{}", wrong.join("\n"));
}

#[test]
fn names_go_to_the_library_unchanged_and_only_it_checks_them() {
    let Some(sim) = simulator() else { return };
    let (lines, run) = run_child(&sim, "names", &["--allow-close"]);
    let expected = [
        "empty: ok",
        "str of 64: ok",
        "str of 65: Name",
        "bytes of 1000: Name",
        "NUL inside: Name",
        "NUL after 70: Name",
        "raw bytes: ok",
        "C string of 64: ok",
        "C string of 65: Name",
        "announce NUL inside, Timeout(-1): Timeout",
        "announce NUL inside, Timeout(0): Name",
        "announce str of 65: Name",
        "set_timeout(Timeout(0)): Timeout errno 1234",
        "set_timeout(Timeout(-1)): Timeout errno 1234",
        "init_start(-1): Timeout errno 1234",
        "announce Timeout(-1): Timeout errno 1234",
        "register str of 65: Name errno 1234",
    ];
    assert_eq!(lines, expected, "stderr: {}", run.stderr);
    assert_eq!(run.status, 0, "log:\n{}", run.log);
    let registered = run.names("register");
    let n64 = "n".repeat(64);
    let c64 = "c".repeat(64);
    assert_eq!(
        registered,
        ["", &n64, "za\\\\xc5\\\\xbe \\\\x0a\\\\xff", &c64, "arguments"]
    );
    // Not one command for a refused name or argument.
    assert_eq!(run.events("timeout").count(), 0);
    assert_eq!(run.events("init-start").count(), 0);
    assert_eq!(run.events("start").count(), 0);
    assert_eq!(run.events("invalid").count(), 0);
}

#[test]
fn a_dropped_registration_is_closed_without_release_and_others_work_from_any_thread() {
    let Some(sim) = simulator() else { return };
    let (_, run) = run_child(&sim, "lifecycle", &[]);
    assert_eq!(run.status, 3, "log:\n{}", run.log);
    let expired: Vec<&str> = run.events("expired").collect();
    assert_eq!(expired.len(), 1, "{expired:?}");
    assert_eq!(field(expired[0], "name"), Some("dropped"));
    assert_eq!(field(expired[0], "cause"), Some("close"));
    assert_eq!(run.names("release"), ["shared", "moved"]);
    let triggers = run.names("trigger");
    assert_eq!(triggers.iter().filter(|name| **name == "shared").count(), 100);
    assert_eq!(triggers.iter().filter(|name| **name == "moved").count(), 1);
}

#[test]
fn the_descriptor_serves_poll_2_and_poll_takes_the_event() {
    let Some(sim) = simulator() else { return };
    let (lines, run) = run_child(&sim, "descriptor", &[]);
    let expected = [
        "as_raw_fd: handle - 1",
        "as_fd: same: true",
        "poll before: Ok(false)",
        "poll(2): (1, 1)",
        "poll: Ok(true)",
        "poll again: Ok(false)",
        "trigger: ok",
    ];
    assert_eq!(lines, expected, "stderr: {}", run.stderr);
    assert_eq!(run.status, 0, "log:\n{}", run.log);
    assert_eq!(run.events("ping").count(), 1);
    assert_eq!(run.events("trigger").count(), 1);
}

/// examples/register_and_release, which ends `main` with `?`, beside this
/// test program (cargo test builds the examples first).
fn example_program(name: &str) -> std::path::PathBuf {
    let me = std::env::current_exe().expect("this test program");
    me.parent()
        .and_then(std::path::Path::parent)
        .expect("target/PROFILE/deps")
        .join("examples")
        .join(name)
}

#[test]
fn main_returning_an_error_prints_the_message_and_the_errno() {
    let Some(sim) = simulator() else { return };
    let program = [example_program("register_and_release")];
    let cases: [(&[&str], i32, &str); 3] = [
        (&[], 0, ""),
        (
            &["--node=missing"],
            1,
            "Error: A file descriptor is invalid. (No such device (os error 19))\n",
        ),
        (
            &["--fail=release:EIO"],
            1,
            "Error: Miscellaneous error during operation on a file descriptor. (Input/output error (os error 5))\n",
        ),
    ];
    for (options, status, stderr) in cases {
        let run = SimRun::start(&sim, &[&["--allow-close"], options].concat(), &program, &[]).finish();
        assert_eq!((run.status, run.stderr.as_str()), (status, stderr), "{options:?}");
    }
}
