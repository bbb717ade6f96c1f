// The log's two forms: every JSON line is valid and carries its fields, every
// name survives escaping, and the human lines say what happened.
#include "event_log.hpp"

#include "driver_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace sim = revozavoz::sim;

namespace {

using ms = std::chrono::milliseconds;
using testing::HasSubstr;

// Runs one small scenario through the model into a log and returns its lines.
std::vector<std::string> scenario(sim::log_format format, const std::string &name) {
    // The log writes to an unnamed temporary file, which is read back below and disappears when it
    // is closed.
    std::FILE *out = std::tmpfile();
    const sim::time_point t0 = sim::clock::now();
    // t0 is the zero of the printed times, so the open at t0 prints as 0.000. The unit given here
    // must match config.unit below, or the human lines would show timeouts in other units than the
    // model counts in.
    sim::event_log log(out, {.format = format}, t0, ms(1));
    sim::model_config config;
    config.unit = ms(1);
    config.exclusive = true;
    // The sink keeps a reference to the log, so the log has to be declared before the model and
    // outlive it.
    sim::driver_model model(config, [&](const sim::event &e) { log.write(e); });
    // The parameter hides the alias ms inside this lambda, so the duration type is spelled out in
    // full.
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    auto write = [&](std::string_view record, int ms) {
        model.write(1, 42, sim::as_bytes(record), record.size(), at(ms));
    };
    // Admitting 42 produces no line of its own; its open event comes from the next call. The
    // refusal of 43 does produce one, straight from admit.
    model.admit(42, at(0));
    model.open(1, 42, at(0));
    model.admit(43, at(1));  // refused: exclusive
    write("register " + name, 1);
    write("timeout 100", 2);
    write("init-start 5", 3);
    write("init-done", 3);
    write("start other", 3);
    write("trigger", 4);
    // Eight bytes: five letters, a space, a double quote and a control byte. Both log forms must
    // escape the last two. The countdown still runs from the trigger at 4 ms, since a rejected
    // command does not restart it.
    write("bogus \"\x01", 5);
    model.advance(at(60));   // ping
    // The last trigger was at 4 ms and the timeout is 100 ms, so the deadline was 104 ms. Noticed
    // at 250 ms, that is 246 ms since the trigger and 146 ms late, the figures both tests look
    // for.
    model.advance(at(250));  // expired
    // The client goes without a release, but its countdown has already expired: this adds a close
    // line and no second expiry.
    model.close(1, at(300));
    // 137 is 128 plus the signal number, the shell's way to report a death by signal 9.
    model.finish(42, 128 + 9, 9, at(310));
    log.write_summary(model.counts(), model.clients());
    log.flush();

    // The stream was just written, so it must be repositioned before it may be read, and reading
    // has to start at the first line.
    std::rewind(out);
    std::vector<std::string> lines;
    // A line longer than this would come back in two pieces and fail to parse. The 64-byte name
    // stays far below it: at five characters for an escaped byte in JSON it takes at most 320.
    // fgets keeps the newline, which some expectations match.
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, out)) lines.emplace_back(buffer);
    std::fclose(out);
    return lines;
}

// Pid 0 stands for an event that belongs to no process; the JSON form then leaves out the pid key.
sim::event event_of(sim::event_kind kind, sim::time_point at, pid_t pid = 0) {
    sim::event e;
    e.kind = kind;
    e.at = at;
    e.pid = pid;
    return e;
}

// Reverses the log's escaping, where a backslash is doubled and other escaped bytes are \x with
// two hex digits. For \x0a the index moves from the backslash to the x, then to the 0, where "0a"
// is read as 10, then to the a, and the loop steps past it. A lone backslash at the end makes
// substr throw, which fails the test.
std::string unescape(const std::string &text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\')
            bytes += text[i];
        else if (text[++i] == '\\')
            bytes += '\\';
        else
            bytes += static_cast<char>(std::stoi(text.substr(++i, 2), nullptr, 16)), ++i;
    }
    return bytes;
}

TEST(JsonLog, EveryLineIsAnObjectWithItsFieldsAndNamesRoundTrip) {
    std::string name;
    // The values run 3, 7, 11 up to 255, all odd, so there is no NUL, newline or space among them.
    // Those from 131 up are not valid UTF-8 in this sequence and would make the JSON parser throw
    // if they were written raw.
    for (int b = 0; b < 64; ++b) name += static_cast<char>(b * 4 + 3);  // controls, quotes, high bytes
    const auto lines = scenario(sim::log_format::json, name);
    std::vector<std::string> events;
    for (const auto &line : lines) {
        const auto j = nlohmann::json::parse(line);  // throws on anything invalid
        // at() throws when a key is missing, so a line of this scenario without a time or a pid
        // fails the test too.
        ASSERT_TRUE(j.at("t").is_number());
        ASSERT_TRUE(j.at("pid").is_number());
        events.push_back(j.at("event"));
        const std::string event = j.at("event");
        if (event == "register") {
            EXPECT_EQ(unescape(j.at("name")), name);
        } else if (event == "timeout") {
            EXPECT_EQ(j.at("value"), 100);
        } else if (event == "init-start") {
            EXPECT_EQ(j.at("value"), 5);
        } else if (event == "refused") {
            EXPECT_EQ(j.at("error"), "EBUSY");
        } else if (event == "invalid") {
            EXPECT_EQ(unescape(j.at("command")), "bogus \"\x01");
            EXPECT_EQ(j.at("error"), "EINVAL");
        } else if (event == "expired" && j.at("cause") == "timeout") {
            // JSON times are in seconds while value is in units: 250 - 4 = 246 ms since the
            // trigger, and 100 ms less than that is how late it was noticed.
            EXPECT_NEAR(j.at("since_trigger").get<double>(), 0.246, 1e-9);
            EXPECT_NEAR(j.at("late").get<double>(), 0.146, 1e-9);
            EXPECT_EQ(j.at("triggers"), 1);
            EXPECT_EQ(unescape(j.at("name")), name);
        } else if (event == "exit") {
            EXPECT_EQ(j.at("status"), 137);
            EXPECT_EQ(j.at("signal"), 9);
            // One client: neither the refused pid 43 nor the announced name "other" counts.
            EXPECT_EQ(j.at("clients"), 1);
            EXPECT_EQ(j.at("triggers"), 1);
            EXPECT_EQ(j.at("expiries"), 1);
        }
    }
    // The exact order also shows what adds no line: the admission of 42, and write_summary, which
    // leaves the JSON form ending with the exit event and its totals.
    EXPECT_THAT(events, testing::ElementsAre("open", "refused", "register", "timeout", "init-start", "init-done",
                                             "start", "trigger", "invalid", "ping", "expired", "close", "exit"));
}

TEST(HumanLog, SaysWhatHappenedWithTimePidAndName) {
    const auto lines = scenario(sim::log_format::human, "work\ner");
    // The lines are joined because the summary expectation runs across a line break.
    std::ostringstream all;
    for (const auto &line : lines) all << line;
    const std::string text = all.str();
    // The pattern must match the whole line, so nothing may follow "open" but the newline.
    EXPECT_THAT(lines.at(0), testing::MatchesRegex(" *0\\.000  pid 42  open\n"));
    EXPECT_THAT(text, HasSubstr("pid 43  open refused: EBUSY (Device or resource busy)"));
    // The newline in the name appears as \x0a. Written raw, it would split one event over two
    // lines.
    EXPECT_THAT(text, HasSubstr("\"work\\x0aer\"  timeout 100 ms"));
    EXPECT_THAT(text, HasSubstr("trigger #1"));
    // The double quote becomes \x22, so the quotes around the command stay unambiguous. The byte
    // count is that of the raw record, not of its escaped form.
    EXPECT_THAT(text, HasSubstr("invalid command \"bogus \\x22\\x01\" (8 bytes): unknown command"));
    EXPECT_THAT(text, HasSubstr("EXPIRED: no trigger for 0.246 s (timeout 100 ms, noticed 146.0 ms late), "
                                "after 1 trigger"));
    EXPECT_THAT(text, HasSubstr("close without release"));
    EXPECT_THAT(text, HasSubstr("exit: killed by signal 9 (SIGKILL), status 137"));
    // Counts of one take the singular, and each client has an indented line below the totals.
    EXPECT_THAT(text,
                HasSubstr("summary: 1 client, 1 trigger, 1 expiry\n  \"work\\x0aer\"  pid 42  1 trigger  1 expiry"));
}

TEST(HumanLog, AOneShotConnectionJustCloses) {
    std::FILE *out = std::tmpfile();
    const sim::time_point t0 = sim::clock::now();
    sim::event_log log(out, {}, t0, ms(1));
    sim::model_config config;
    config.unit = ms(1);
    sim::driver_model model(config, [&](const sim::event &e) { log.write(e); });
    model.admit(42, t0);
    model.open(1, 42, t0);
    // 12 is the length of the record. This client opens an init phase but does not register, so
    // its close must not be reported as lacking a release.
    model.write(1, 42, sim::as_bytes("init-start 5"), 12, t0);
    model.close(1, t0 + ms(1));
    log.flush();
    std::rewind(out);
    char buffer[4096];
    std::string last;
    while (std::fgets(buffer, sizeof buffer, out)) last = buffer;
    std::fclose(out);
    // The whole last line has to match, so "close without release" would fail here.
    EXPECT_THAT(last, testing::MatchesRegex(".*  close\n"));
}

TEST(HumanLog, ARefusedWatchdogNamesThePathAndWhy) {
    std::FILE *out = std::tmpfile();
    const sim::time_point t0 = sim::clock::now();
    sim::event_log log(out, {}, t0, ms(1));
    sim::driver_model model(sim::model_config{}, [&](const sim::event &e) { log.write(e); });
    // The 0 after the newline shows that an escape takes exactly two hex digits: the path prints
    // as \x0a followed by a plain 0.
    model.refuse(42, "/dev/wd\n0", "misc 10:130, a watchdog", EACCES, t0);
    log.flush();
    std::rewind(out);
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    std::fclose(out);
    EXPECT_THAT(line, HasSubstr("pid 42  open refused: EACCES (Permission denied): \"/dev/wd\\x0a0\" is misc 10:130, "
                                "a watchdog\n"));
}

// A failed write still says what was tried: the name, the number. The sim
// is built with _GLIBCXX_ASSERTIONS, so reading a value that was never set
// ends this test instead of printing garbage.
TEST(BothLogs, AFailedCommandShowsWhatItTried) {
    sim::model_config config;
    config.unit = ms(1);
    // Faults are keyed by the command word, so each of the four records below fails with EIO
    // whatever its argument is.
    for (const char *word : {"register", "timeout", "init-start", "start"}) config.write_faults[word] = EIO;
    for (const auto format : {sim::log_format::human, sim::log_format::json}) {
        const sim::time_point t0 = sim::clock::now();
        sim::event_log log(stdout, {.format = format}, t0, ms(1));
        std::vector<std::string> lines;
        // The lines are taken from format() directly, so no output file has to be read back.
        sim::driver_model model(config, [&](const sim::event &e) { lines.push_back(log.format(e)); });
        model.admit(42, t0);
        model.open(1, 42, t0);
        for (std::string_view record : {"register worker", "timeout 250", "init-start 7", "start helper"})
            EXPECT_EQ(model.write(1, 42, sim::as_bytes(record), record.size(), t0), EIO);
        // One open line and four failed commands. This is an ASSERT because the indexing below
        // relies on five lines being there.
        ASSERT_EQ(lines.size(), 5u);
        if (format == sim::log_format::human) {
            EXPECT_THAT(lines[1], HasSubstr("\"worker\"  register -> failed with EIO"));
            EXPECT_THAT(lines[2], HasSubstr("timeout 250 ms -> failed with EIO"));
            EXPECT_THAT(lines[3], HasSubstr("init-start 7 ms -> failed with EIO"));
            EXPECT_THAT(lines[4], HasSubstr("\"helper\"  start (announces this client) -> failed with EIO"));
        } else {
            EXPECT_EQ(nlohmann::json::parse(lines[1]).at("name"), "worker");
            EXPECT_EQ(nlohmann::json::parse(lines[2]).at("value"), 250);
            EXPECT_EQ(nlohmann::json::parse(lines[3]).at("value"), 7);
            EXPECT_EQ(nlohmann::json::parse(lines[4]).at("name"), "helper");
        }
    }
}

// The lines that only the run itself makes: overload, and what was left at exit.
TEST(BothLogs, OverloadUnfinishedAndKilledLines) {
    const sim::time_point t0 = sim::clock::now();
    sim::event overloaded = event_of(sim::event_kind::overloaded, t0 + ms(5));
    // 3200 microseconds print as 3.2 ms for humans and as 0.0032 in JSON, which counts in seconds.
    overloaded.waited = std::chrono::microseconds(3200);
    overloaded.calls = 812;
    sim::event init = event_of(sim::event_kind::unfinished, t0 + ms(9), 7);
    // open_item selects the wording: init reports a phase still open, announcement a client that
    // did not register. The value is a timeout in units, while waited is a real duration, so 1500
    // ms prints as 1.500 s.
    init.open_item = sim::expiry_cause::init;
    init.value = 5;
    init.waited = ms(1500);
    sim::event announced = event_of(sim::event_kind::unfinished, t0 + ms(9), 7);
    announced.name = "late";
    announced.open_item = sim::expiry_cause::announcement;
    announced.value = 30;
    announced.waited = ms(250);
    sim::event killed = event_of(sim::event_kind::killed, t0 + ms(9), 8);
    killed.name = "sleep";
    killed.value = 9;

    sim::event_log human(stdout, {}, t0, ms(1));
    EXPECT_THAT(human.format(overloaded),
                HasSubstr("overloaded: 812 calls of the device waited up to 3.2 ms to be served"));
    EXPECT_THAT(human.format(init), HasSubstr("pid 7  at exit: init phase still open (init-start 5 ms, 1.500 s ago)"));
    EXPECT_THAT(human.format(announced),
                HasSubstr("pid 7  \"late\"  at exit: announced client never registered (timeout 30 ms"));
    EXPECT_THAT(human.format(killed), HasSubstr("pid 8  process \"sleep\"  killed with SIGKILL"));

    sim::event_log json(stdout, {.format = sim::log_format::json}, t0, ms(1));
    const auto o = nlohmann::json::parse(json.format(overloaded));
    EXPECT_EQ(o.at("event"), "overloaded");
    EXPECT_NEAR(o.at("waited").get<double>(), 0.0032, 1e-9);
    EXPECT_EQ(o.at("calls"), 812);
    EXPECT_FALSE(o.contains("pid"));
    const auto i = nlohmann::json::parse(json.format(init));
    EXPECT_EQ(i.at("cause"), "init");
    EXPECT_EQ(i.at("value"), 5);
    // JSON names this cause after the command that announces a client, "start", not after the
    // enumerator.
    EXPECT_EQ(nlohmann::json::parse(json.format(announced)).at("cause"), "start");
    const auto k = nlohmann::json::parse(json.format(killed));
    // The name of a killed event is that of a process, so JSON puts it under "process" and keeps
    // "name" for client names.
    EXPECT_EQ(k.at("process"), "sleep");
    EXPECT_FALSE(k.contains("name"));
    EXPECT_EQ(k.at("signal"), 9);
}

TEST(BothLogs, QuietKeepsTheSummaryAloneAndColourIsForHumans) {
    const sim::time_point t0 = sim::clock::now();
    sim::event trigger = event_of(sim::event_kind::trigger, t0, 1);
    trigger.value = 1;
    sim::event exit = event_of(sim::event_kind::exit, t0, 1);
    exit.status = 0;
    // The exit event carries the totals, which is how the quiet JSON log can give its summary in
    // this one line.
    exit.summary = sim::totals{};
    for (const auto format : {sim::log_format::human, sim::log_format::json}) {
        std::FILE *out = std::tmpfile();
        sim::event_log log(out, {.format = format, .quiet = true}, t0, ms(1));
        log.write(trigger);
        log.write(exit);
        log.write_summary({}, {});
        log.flush();
        std::rewind(out);
        char buffer[4096] = {};
        const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
        std::fclose(out);
        const std::string text(buffer, n);
        if (format == sim::log_format::human) {
            EXPECT_EQ(text, "summary: 0 clients, 0 triggers, 0 expiries\n");
        } else {
            // parse() throws on anything after the first object, so this also proves that the
            // trigger line was dropped.
            EXPECT_EQ(nlohmann::json::parse(text).at("event"), "exit");
        }
    }
    std::FILE *out = std::tmpfile();
    sim::event_log coloured(out, {.colour = true}, t0, ms(1));
    sim::event expired = event_of(sim::event_kind::expired, t0, 1);
    // The expiry details must be filled in before the next line writes through them.
    expired.expired = sim::expiry{};
    expired.expired->cause = sim::expiry_cause::close;
    coloured.write(trigger);
    coloured.write(expired);
    coloured.flush();
    std::rewind(out);
    char buffer[4096] = {};
    // The read runs while the arguments are evaluated, before the string copies the buffer, so the
    // string holds exactly the bytes read.
    const std::string text(buffer, std::fread(buffer, 1, sizeof buffer - 1, out));
    std::fclose(out);
    EXPECT_THAT(text, HasSubstr("trigger #1\n"));
    EXPECT_THAT(text, HasSubstr("\x1b[1;31m"));
    // The colour is reset before the newline, so it cannot run on into the next line.
    EXPECT_THAT(text, HasSubstr("EXPIRED: closed without release, after 0 triggers\x1b[0m\n"));
}

// Buffered, a line reaches the file at the next flush; each_line, at once.
TEST(BothLogs, EachLineReachesItsReaderAsItIsWritten) {
    const sim::time_point t0 = sim::clock::now();
    sim::event trigger = event_of(sim::event_kind::trigger, t0, 1);
    trigger.value = 1;
    for (const bool each_line : {false, true}) {
        std::FILE *out = std::tmpfile();
        sim::event_log log(out, {.each_line = each_line}, t0, ms(1));
        log.write(trigger);
        char buffer[256] = {};
        // pread asks the file itself, past the buffer of the stream, and leaves the file position
        // alone. A line still buffered gives 0 bytes here.
        const ssize_t n = pread(fileno(out), buffer, sizeof buffer, 0);
        EXPECT_EQ(n > 0, each_line) << "each_line " << each_line;
        EXPECT_EQ(log.unflushed(), !each_line);
        if (each_line) {
            EXPECT_THAT(std::string(buffer), HasSubstr("trigger #1\n"));
        }
        std::fclose(out);
    }
}

TEST(BothLogs, ColourOnATerminalUnlessNoColorAndEachLineThere) {
    // A pseudo-terminal gives the checks a real terminal even when the tests run without one.
    // O_NOCTTY keeps it from becoming the controlling terminal, and grantpt and unlockpt must both
    // succeed before its other end can be opened.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::FILE *terminal = std::fopen(ptsname(master), "w");
    ASSERT_NE(terminal, nullptr);
    std::FILE *file = std::tmpfile();
    const char *saved = std::getenv("NO_COLOR");
    // The value is copied because changing the environment can invalidate the pointer from getenv.
    // After this, saved only tells whether the variable was set.
    const std::string kept = saved ? saved : "";
    unsetenv("NO_COLOR");
    EXPECT_TRUE(sim::colour_wanted(terminal));
    EXPECT_FALSE(sim::colour_wanted(file));
    EXPECT_TRUE(sim::each_line_wanted(terminal));
    EXPECT_FALSE(sim::each_line_wanted(file));
    setenv("NO_COLOR", "", 1);  // empty: as if unset
    EXPECT_TRUE(sim::colour_wanted(terminal));
    setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(sim::colour_wanted(terminal));
    // The environment belongs to the whole process, so later tests must find it as it was, unset
    // included.
    if (saved)
        setenv("NO_COLOR", kept.c_str(), 1);
    else
        unsetenv("NO_COLOR");
    std::fclose(file);
    std::fclose(terminal);
    close(master);
}

}  // namespace

namespace {

TEST(HumanLog, AnOpenTheEmulatorCouldNotServeSaysSoWithItsErrno) {
    const sim::time_point t0 = sim::clock::now();
    sim::event_log log(stderr, {}, t0, ms(1));
    std::string line;
    sim::driver_model model({}, [&](const sim::event &e) { line = log.format(e); });
    // This failure comes from the emulator, not from a rule of the device, and the line has to say
    // so after the errno.
    model.open_failed(42, EMFILE, t0);
    EXPECT_THAT(line,
                HasSubstr("pid 42  open refused: EMFILE (Too many open files) (the emulator could not serve it)"));
}

}  // namespace

namespace {

// A near miss and the client lines: the margins in both forms, and a client
// without any trigger of a running countdown shows none.
TEST(BothLogs, NearMissesAndEachClientsMargins) {
    const sim::time_point t0 = sim::clock::now();
    sim::event near = event_of(sim::event_kind::near_miss, t0 + ms(440), 7);
    near.name = "worker";
    // The trigger came 340 ms into a countdown of 400 ms: 60 ms were left, and 60 / 400 is 15%.
    // The slack and the fraction are derived from these two durations.
    near.margin = sim::trigger_margin{.gap = ms(340), .timeout = ms(400)};
    sim::client_record measured{.pid = 7,
                                .name = "worker",
                                .triggers = 4,
                                .near_misses = 1,
                                .least_slack = near.margin,
                                .gap_p50 = ms(100),
                                .gap_p99 = ms(340),
                                .gap_max = ms(340)};
    // No margins or gaps are set here: the human line must leave them out and the JSON line must
    // show them as null.
    sim::client_record unmeasured;
    unmeasured.pid = 8;
    unmeasured.name = "idle";

    sim::event_log human(stdout, {}, t0, ms(1));
    EXPECT_THAT(human.format(near),
                HasSubstr("pid 7  \"worker\"  near miss: triggered 0.340 s into its countdown, 0.060 s (15.0%) of "
                          "0.400 s left"));
    std::FILE *out = std::tmpfile();
    sim::event_log coloured(out, {.colour = true}, t0, ms(1));
    coloured.write(near);
    coloured.write_clients({measured}, t0);  // nothing: the human summary lists them
    coloured.write_summary({.clients = 2, .triggers = 4}, {measured, unmeasured});
    std::rewind(out);
    char buffer[4096] = {};
    const std::string text(buffer, std::fread(buffer, 1, sizeof buffer - 1, out));
    std::fclose(out);
    EXPECT_THAT(text, testing::StartsWith("\x1b[33m"));
    EXPECT_THAT(text, HasSubstr("\"worker\"  pid 7  4 triggers  no expiry  least slack 0.060 s (15.0%)  gaps p50 "
                                "0.100 s, p99 0.340 s, max 0.340 s  1 near miss\n"));
    // The newline directly after "no expiry" shows that no slack or gap figures follow.
    EXPECT_THAT(text, HasSubstr("\"idle\"  pid 8  0 triggers  no expiry\n"));

    out = std::tmpfile();
    sim::event_log json(out, {.format = sim::log_format::json}, t0, ms(1));
    json.write(near);
    // The time passed here stamps the client lines, so they read 0.5 whatever their clients did.
    json.write_clients({measured, unmeasured}, t0 + ms(500));
    json.flush();
    std::rewind(out);
    std::vector<nlohmann::json> lines;
    while (std::fgets(buffer, sizeof buffer, out)) lines.push_back(nlohmann::json::parse(buffer));
    std::fclose(out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].at("event"), "near-miss");
    EXPECT_EQ(lines[0].at("name"), "worker");
    EXPECT_DOUBLE_EQ(lines[0].at("gap").get<double>(), 0.34);
    EXPECT_DOUBLE_EQ(lines[0].at("slack").get<double>(), 0.06);
    EXPECT_DOUBLE_EQ(lines[0].at("fraction").get<double>(), 0.15);
    const nlohmann::json &w = lines[1];
    EXPECT_EQ(w.at("event"), "client");
    EXPECT_DOUBLE_EQ(w.at("t").get<double>(), 0.5);
    EXPECT_EQ(w.at("pid"), 7);
    EXPECT_EQ(w.at("name"), "worker");
    EXPECT_EQ(w.at("triggers"), 4);
    EXPECT_EQ(w.at("expiries"), 0);
    EXPECT_EQ(w.at("near_misses"), 1);
    EXPECT_DOUBLE_EQ(w.at("least_slack").get<double>(), 0.06);
    EXPECT_DOUBLE_EQ(w.at("least_slack_fraction").get<double>(), 0.15);
    EXPECT_DOUBLE_EQ(w.at("gap_p50").get<double>(), 0.1);
    EXPECT_DOUBLE_EQ(w.at("gap_p99").get<double>(), 0.34);
    EXPECT_DOUBLE_EQ(w.at("gap_max").get<double>(), 0.34);
    // The keys stay present with a null value, so a reader finds the same fields on every client
    // line; at() would throw if one were missing.
    for (const char *key : {"least_slack", "least_slack_fraction", "gap_p50", "gap_p99", "gap_max"})
        EXPECT_TRUE(lines[2].at(key).is_null()) << key;
}

// The plan once at the start (seed and method included), each stall and
// resume with its length, and an expiry during a stall says so.
TEST(BothLogs, StallLinesAndAnExpiryDuringOne) {
    const sim::time_point t0 = sim::clock::now();
    sim::event fixed = event_of(sim::event_kind::stalls, t0);
    // The fields are the length, the interval, the seed and the method. A nonzero interval makes a
    // fixed plan; the random one below leaves it at zero, and its length is then an upper limit.
    fixed.stall = sim::stall_note{ms(300), ms(1000), 0, sim::stall_method::cgroup2};
    sim::event random = event_of(sim::event_kind::stalls, t0);
    // The largest 64-bit value: a seed that went through a double or a signed integer on its way
    // to the log would come out changed.
    random.stall = sim::stall_note{ms(250), {}, 18446744073709551615u, sim::stall_method::signals};
    sim::event stalled = event_of(sim::event_kind::stalled, t0 + ms(1000));
    stalled.stall = sim::stall_note{ms(300), {}, 0, sim::stall_method::cgroup2};
    // A resume reports the length that was measured, 1302 - 1000 = 302 ms, not the planned 300.
    sim::event resumed = event_of(sim::event_kind::resumed, t0 + ms(1302));
    resumed.stall = sim::stall_note{ms(302), {}, 0, sim::stall_method::cgroup2};
    sim::event expired = event_of(sim::event_kind::expired, t0 + ms(1200), 7);
    expired.name = "a";
    expired.expired = sim::expiry{};
    expired.expired->timeout = 250;
    expired.expired->during_stall = true;

    sim::event_log human(stdout, {}, t0, ms(1));
    EXPECT_THAT(human.format(fixed),
                HasSubstr("  stalls: 0.300 s every 1.000 s; the tree is held by the cgroup2 freezer"));
    EXPECT_THAT(human.format(random), HasSubstr("stalls: at random, each up to 0.250 s, seed 18446744073709551615 "
                                                "(--seed=18446744073709551615 replays them); the tree is held by "
                                                "SIGSTOP and SIGCONT"));
    // Compared as a whole: the time is right-aligned, there is no pid, and format() returns the
    // line without a newline.
    EXPECT_EQ(human.format(stalled), "    1.000  STALLED: the program tree is held for 0.300 s");
    EXPECT_EQ(human.format(resumed), "    1.302  resumed after 0.302 s");
    EXPECT_THAT(human.format(expired), HasSubstr("after 0 triggers, during a stall"));

    sim::event_log json(stdout, {.format = sim::log_format::json}, t0, ms(1));
    const auto f = nlohmann::json::parse(json.format(fixed));
    EXPECT_EQ(f.at("plan"), "fixed");
    EXPECT_EQ(f.at("method"), "cgroup2");
    EXPECT_NEAR(f.at("every").get<double>(), 1.0, 1e-9);
    EXPECT_NEAR(f.at("length").get<double>(), 0.3, 1e-9);
    EXPECT_FALSE(f.contains("pid"));
    const auto r = nlohmann::json::parse(json.format(random));
    EXPECT_EQ(r.at("plan"), "random");
    EXPECT_EQ(r.at("method"), "signals");
    EXPECT_EQ(r.at("seed").get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_NEAR(r.at("max_length").get<double>(), 0.25, 1e-9);
    const auto s = nlohmann::json::parse(json.format(stalled));
    EXPECT_EQ(s.at("event"), "stalled");
    EXPECT_NEAR(s.at("length").get<double>(), 0.3, 1e-9);
    EXPECT_NEAR(nlohmann::json::parse(json.format(resumed)).at("length").get<double>(), 0.302, 1e-9);
    EXPECT_EQ(nlohmann::json::parse(json.format(expired)).at("during_stall"), true);
    // Without a stall the JSON key is absent rather than false, and the human line does not
    // mention stalls.
    expired.expired->during_stall = false;
    EXPECT_FALSE(nlohmann::json::parse(json.format(expired)).contains("during_stall"));
    EXPECT_THAT(human.format(expired), testing::Not(HasSubstr("stall")));
}

}  // namespace
