// examples/watched_daemon_rs under revozavoz-sim, as the C example is run:
// it triggers on every ping and releases on SIGTERM, and once it stalls the
// watchdog expires. REVOZAVOZ_RUST_DAEMON names the built example.
mod support;

use support::*;

fn daemon() -> String {
    std::env::var("REVOZAVOZ_RUST_DAEMON")
        .expect("REVOZAVOZ_RUST_DAEMON names no built watched_daemon_rs: run these tests through CTest, or set it")
}

#[test]
fn triggers_on_each_ping_and_releases_on_sigterm() {
    let Some(sim) = simulator() else { return };
    for mode in [&[][..], &["--poll", "20"][..]] {
        let mut program = vec![
            daemon(),
            "--name".into(),
            "steady".into(),
            "--timeout".into(),
            "1000".into(),
        ];
        program.extend(mode.iter().map(|s| s.to_string()));
        let run = SimRun::start(&sim, &[], &program, &[]);
        run.wait_for(|events| count(events, "trigger", Some("steady")) >= 3);
        let events = run.events();
        let registered = events.iter().find(|e| field(e, "event") == Some("register")).unwrap();
        send_signal(field(registered, "pid").unwrap().parse().unwrap(), SIGTERM);
        let done = run.finish();
        let events: Vec<String> = done.log.lines().map(str::to_owned).collect();
        assert_eq!(done.status, 0, "{mode:?}: {}\n{}", done.stderr, done.log);
        assert_eq!(count(&events, "expired", None), 0, "{mode:?}");
        assert_eq!(count(&events, "release", Some("steady")), 1, "{mode:?}");
        assert!(count(&events, "ping", Some("steady")) >= 3, "{mode:?}");
        assert_eq!(
            done.events("close").next().and_then(|e| field(e, "released")),
            Some("true")
        );
    }
}

#[test]
fn a_stalled_daemon_expires_about_one_timeout_after_its_last_trigger() {
    let Some(sim) = simulator() else { return };
    let program = [
        daemon(),
        "--name".into(),
        "stalled".into(),
        "--timeout".into(),
        "400".into(),
        "--stall-after".into(),
        "1".into(),
    ];
    let done = SimRun::start(&sim, &["--on-expire=reset"], &program, &[]).finish();
    assert_eq!(done.status, 3, "{}\n{}", done.stderr, done.log);
    let expired: Vec<&str> = done.events("expired").collect();
    assert_eq!(expired.len(), 1);
    assert_eq!(field(expired[0], "name"), Some("stalled"));
    assert_eq!(field(expired[0], "cause"), Some("timeout"));
    let triggers = done.events("trigger").count();
    assert!(triggers > 0);
    assert_eq!(field(expired[0], "triggers"), Some(triggers.to_string().as_str()));
    // Measured against the log's own times; the bound only allows for a loaded machine.
    let time = |line: &str| field(line, "t").unwrap().parse::<f64>().unwrap();
    let since = time(expired[0]) - time(done.events("trigger").last().unwrap());
    assert!((0.4..1.4).contains(&since), "expired {since} s after the last trigger");
    assert!(
        done.stderr.contains("watched_daemon_rs: stalling now"),
        "{}",
        done.stderr
    );
}

#[test]
fn a_failure_is_one_line_with_the_library_message_and_its_cause() {
    let Some(sim) = simulator() else { return };
    let done = SimRun::start(&sim, &["--refuse-open=EBUSY"], &[daemon()], &[]).finish();
    assert_eq!(done.status, 1);
    assert_eq!(
        done.stderr,
        "watched_daemon_rs: register: Unable to open ZAZ watchdog device. Perhaps already registered. \
         (Device or resource busy (os error 16))\n"
    );
}
