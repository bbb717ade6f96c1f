// Runs programs under revozavoz-sim (REVOZAVOZ_SIM) with a JSON log, and
// reads that log. Waits are for events in the log, never for a time.
#![allow(dead_code)] // each test file uses its own part

use std::ffi::OsStr;
use std::io::Write;
use std::path::{Path, PathBuf};
use std::process::{Child, Command, Stdio};
use std::sync::atomic::{AtomicU32, Ordering};
use std::time::{Duration, Instant};

// Far beyond what any run needs; reaching it means a hang.
const PATIENCE: Duration = Duration::from_secs(60);

pub const EINTR: i32 = 4;
pub const EIO: i32 = 5;
pub const EBADF: i32 = 9;
pub const EAGAIN: i32 = 11;
pub const EACCES: i32 = 13;
pub const EBUSY: i32 = 16;
pub const ENODEV: i32 = 19;
pub const SIGTERM: i32 = 15;

pub fn errno_name(errno: i32) -> String {
    let names = [
        (0, "0"),
        (EINTR, "EINTR"),
        (EIO, "EIO"),
        (EBADF, "EBADF"),
        (EAGAIN, "EAGAIN"),
        (EACCES, "EACCES"),
        (EBUSY, "EBUSY"),
        (ENODEV, "ENODEV"),
    ];
    names
        .iter()
        .find(|(n, _)| *n == errno)
        .map_or_else(|| errno.to_string(), |(_, name)| (*name).to_owned())
}

#[repr(C)]
struct PollFd {
    fd: i32,
    events: i16,
    revents: i16,
}
const POLLIN: i16 = 1;

extern "C" {
    fn poll(fds: *mut PollFd, count: u64, timeout_ms: i32) -> i32;
    fn kill(pid: i32, signal: i32) -> i32;
    fn __errno_location() -> *mut i32;
}

pub fn send_signal(pid: i32, signal: i32) {
    // SAFETY: plain integers.
    assert_eq!(unsafe { kill(pid, signal) }, 0, "kill {pid}");
}

/// poll(2) for one descriptor to become readable: its result and revents.
pub fn wait_readable(fd: i32, timeout_ms: i32) -> (i32, i16) {
    let mut entry = PollFd {
        fd,
        events: POLLIN,
        revents: 0,
    };
    // SAFETY: one valid entry.
    let ready = unsafe { poll(&mut entry, 1, timeout_ms) };
    (ready, entry.revents)
}

pub fn set_errno(value: i32) {
    // SAFETY: the calling thread's errno.
    unsafe { *__errno_location() = value }
}

pub fn errno() -> i32 {
    std::io::Error::last_os_error().raw_os_error().unwrap_or(-1)
}

/// The simulator, or None (said on stderr past libtest's capture, for CTest
/// to count a skip) when it cannot run here. REVOZAVOZ_REQUIRE_EMULATOR=1
/// turns that into a failure.
pub fn simulator() -> Option<PathBuf> {
    let sim = std::env::var_os("REVOZAVOZ_SIM")
        .map(PathBuf::from)
        .expect("REVOZAVOZ_SIM names no revozavoz-sim: run these tests through CTest, or set it");
    let probe = Command::new(&sim)
        .args(["--", "/bin/true"])
        .output()
        .expect("revozavoz-sim cannot be started");
    if probe.status.success() {
        return Some(sim);
    }
    let reason = String::from_utf8_lossy(&probe.stderr);
    if std::env::var("REVOZAVOZ_REQUIRE_EMULATOR").as_deref() == Ok("1") {
        panic!("revozavoz-sim cannot run here: {reason}");
    }
    let _ = writeln!(std::io::stderr(), "SKIPPED: revozavoz-sim cannot run here: {reason}");
    None
}

pub struct SimRun {
    dir: PathBuf,
    child: Child,
}

impl SimRun {
    /// revozavoz-sim --json --unit=ms --log=... OPTIONS -- PROGRAM..., with
    /// the program's output captured.
    pub fn start<S: AsRef<OsStr>>(sim: &Path, options: &[&str], program: &[S], env: &[(&str, &str)]) -> SimRun {
        static RUNS: AtomicU32 = AtomicU32::new(0);
        let dir = std::env::temp_dir().join(format!(
            "revozavoz-rust-test.{}.{}",
            std::process::id(),
            RUNS.fetch_add(1, Ordering::Relaxed)
        ));
        std::fs::create_dir_all(&dir).expect("temporary directory");
        let child = Command::new(sim)
            .args(["--json", "--unit=ms"])
            .arg(format!("--log={}", dir.join("log").display()))
            .args(options)
            .arg("--")
            .args(program)
            .envs(env.iter().copied())
            .stdin(Stdio::null())
            .stdout(Stdio::piped())
            .stderr(Stdio::piped())
            .spawn()
            .expect("revozavoz-sim cannot be started");
        SimRun { dir, child }
    }

    pub fn log(&self) -> String {
        std::fs::read_to_string(self.dir.join("log")).unwrap_or_default()
    }

    /// The complete lines of the log so far.
    pub fn events(&self) -> Vec<String> {
        let log = self.log();
        let complete = log.rfind('\n').map_or("", |end| &log[..end]);
        complete.lines().map(str::to_owned).collect()
    }

    pub fn wait_for(&self, found: impl Fn(&[String]) -> bool) {
        let until = Instant::now() + PATIENCE;
        while Instant::now() < until {
            if found(&self.events()) {
                return;
            }
            std::thread::sleep(Duration::from_millis(5));
        }
        panic!("the event never came; log:\n{}", self.log());
    }

    /// Waits for the simulator: its exit status, the log and the program's stdout.
    pub fn finish(self) -> Finished {
        let output = self.child.wait_with_output().expect("revozavoz-sim");
        let status = output.status.code().unwrap_or(-1);
        let log = std::fs::read_to_string(self.dir.join("log")).unwrap_or_default();
        let _ = std::fs::remove_dir_all(&self.dir);
        Finished {
            status,
            log,
            stdout: String::from_utf8_lossy(&output.stdout).into_owned(),
            stderr: String::from_utf8_lossy(&output.stderr).into_owned(),
        }
    }
}

pub struct Finished {
    pub status: i32,
    pub log: String,
    pub stdout: String,
    pub stderr: String,
}

impl Finished {
    pub fn events<'a>(&'a self, kind: &'a str) -> impl Iterator<Item = &'a str> + 'a {
        self.log.lines().filter(move |line| field(line, "event") == Some(kind))
    }

    /// The client names of the events of one kind, in order.
    pub fn names<'a>(&'a self, kind: &'a str) -> Vec<&'a str> {
        self.events(kind).filter_map(|e| field(e, "name")).collect()
    }
}

/// A field of one JSON log line, as its text (a string without its quotes;
/// the log escapes a quote inside one as \x22).
pub fn field<'a>(line: &'a str, key: &str) -> Option<&'a str> {
    let key = format!("\"{key}\":");
    let rest = &line[line.find(&key)? + key.len()..];
    if let Some(text) = rest.strip_prefix('"') {
        return text.find('"').map(|end| &text[..end]);
    }
    rest.find([',', '}']).map(|end| &rest[..end])
}

pub fn count(events: &[String], kind: &str, name: Option<&str>) -> usize {
    events
        .iter()
        .filter(|e| field(e, "event") == Some(kind) && (name.is_none() || field(e, "name") == name))
        .count()
}
