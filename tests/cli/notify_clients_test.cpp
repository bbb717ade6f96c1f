// Each sd_notify message, from each client daemons really use, through
// revozavoz run under revozavoz-sim: what the emulated driver saw and what
// the bridge said.
#include "tool_runner.hpp"

#include "emulator/testing.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

// What a row's daemon does, in order.
struct step {
    enum class kind { send, sleep_ms, exit_with, fork_main } what;
    std::string text;  // send: the datagram
    int number = 0;    // sleep_ms, exit_with
};
step send(std::string text) { return {step::kind::send, std::move(text), 0}; }
step sleep_ms(int ms) { return {step::kind::sleep_ms, {}, ms}; }
step exit_with(int status) { return {step::kind::exit_with, {}, status}; }
// The process forks; the parent names the child with MAINPID= and exits 0,
// the child does the rest.
step fork_main() { return {step::kind::fork_main, {}, 0}; }

// A client turns a row's steps into the program that bridge runs.
struct client {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    std::function<bool()> available;
    // Gives a whole argument vector, program first, which the test appends after the bridge's last
    // "--".
    std::function<strings(const std::vector<step> &)> program;
};

// Asks whether a peer is installed; the commands are the test's own.
bool succeeds(const std::string &command) {
    // The shell's status is 0 only when the command succeeded; a missing interpreter or module
    // gives another value.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;  // NOLINT(cert-env33-c)
}

// One process performs all steps, each passed as a word and, except for fork-main, its operand:
// send("WATCHDOG=1") and exit_with(0) become the arguments send WATCHDOG=1 exit 0.
strings own_notifier(const std::vector<step> &steps) {
    strings argv{SD_NOTIFIER};
    for (const auto &s : steps) {
        switch (s.what) {
        case step::kind::send: argv.insert(argv.end(), {"send", s.text}); break;
        case step::kind::sleep_ms: argv.insert(argv.end(), {"sleep", std::to_string(s.number)}); break;
        case step::kind::exit_with: argv.insert(argv.end(), {"exit", std::to_string(s.number)}); break;
        case step::kind::fork_main: argv.push_back("fork-main"); break;
        }
    }
    return argv;
}

// A shell script that runs systemd-notify once per datagram; the datagrams
// are its positional parameters, so that no quoting is needed.
strings systemd_notify(const std::vector<step> &steps) {
    std::string script;
    strings datagrams;
    // Subshells opened by fork_main and not yet closed; a ( without its ) would make the script a
    // syntax error.
    int closing = 0;
    for (const auto &s : steps) {
        switch (s.what) {
        case step::kind::send:
            datagrams.push_back(s.text);
            // The push comes first, so the size is the new datagram's own number: the first is
            // "$1". The shell reads "$10" as $1 and a 0, so a row can have at most nine sends.
            // Status 9 marks a notification that failed, as no row expects it.
            script += "systemd-notify \"$" + std::to_string(datagrams.size()) + "\" || exit 9; ";
            break;
        case step::kind::sleep_ms: script += "sleep " + std::to_string(s.number / 1000.0) + "; "; break;
        case step::kind::exit_with: script += "exit " + std::to_string(s.number) + "; "; break;
        case step::kind::fork_main:
            // What the later steps add lands inside the parentheses and so runs in the child.
            script += "( ";
            ++closing;
            break;
        }
    }
    // Ends the child and puts it in the background, where $! is its process id. The MAINPID=N row
    // gives: ( sleep 0.300000; systemd-notify "$1" || exit 9; exit 0; ) & systemd-notify
    // "MAINPID=$!"; exit 0;
    for (; closing > 0; --closing) script += ") & systemd-notify \"MAINPID=$!\"; exit 0; ";
    // The word after the script becomes $0; without it the first datagram would be taken for $0
    // and "$1" would be the second.
    strings argv{"sh", "-c", script, "sh"};
    argv.insert(argv.end(), datagrams.begin(), datagrams.end());
    return argv;
}

// A Python program around one library's notify call; the datagrams are its
// arguments.
std::function<strings(const std::vector<step> &)> python(const std::string &preamble) {
    // Captured by value, because the returned function lives on in the clients table after the
    // argument is gone. The preamble must define send(text), which the lines added below call.
    return [preamble](const std::vector<step> &steps) {
        std::string code = "import os, sys, time\n" + preamble;
        int argument = 0;
        strings datagrams;
        for (const auto &s : steps) {
            switch (s.what) {
            case step::kind::send:
                datagrams.push_back(s.text);
                // With -c, sys.argv[0] is "-c" itself, so the count is raised before use and the
                // first datagram is sys.argv[1].
                code += "send(sys.argv[" + std::to_string(++argument) + "])\n";
                break;
            case step::kind::sleep_ms: code += "time.sleep(" + std::to_string(s.number / 1000.0) + ")\n"; break;
            case step::kind::exit_with: code += "sys.exit(" + std::to_string(s.number) + ")\n"; break;
            case step::kind::fork_main:
                // fork returns 0 in the child, which skips the block and goes on with the lines
                // added after it; the parent never reaches them.
                code += "child = os.fork()\nif child:\n    send('MAINPID=%d' % child)\n    sys.exit(0)\n";
                break;
            }
        }
        // The python3-* packages install for Debian's own interpreter.
        strings argv{"/usr/bin/python3", "-c", code};
        argv.insert(argv.end(), datagrams.begin(), datagrams.end());
        return argv;
    };
}

// A library must not lose a message quietly: daemon.notify reports it by its return value, turned
// into exit status 9, and debug=True lets sdnotify's exceptions through, which end the program
// with a failure.
const client clients[] = {
    {"sd_notifier", [] { return true; }, own_notifier},
    {"systemd_notify", [] { return access("/usr/bin/systemd-notify", X_OK) == 0; }, systemd_notify},
    {"python3_systemd", [] { return succeeds("/usr/bin/python3 -c 'import systemd.daemon'"); },
     python("from systemd import daemon\ndef send(text):\n    if not daemon.notify(text): sys.exit(9)\n")},
    {"python3_sdnotify", [] { return succeeds("/usr/bin/python3 -c 'import sdnotify'"); },
     python("import sdnotify\nnotifier = sdnotify.SystemdNotifier(debug=True)\ndef send(text):\n"
            "    notifier.notify(text)\n")},
};

// The defaults describe an uneventful run: registered once, timeout set once to the 2 s of the
// command line, released once, status 0. A row states only what differs.
struct expected {
    int status = 0;  // revozavoz-sim's: the program's, or 3 after an expiry
    unsigned registers = 1, triggers = 0, releases = 1, expiries = 0;
    strings timeouts = {"2"};  // each "timeout N s" the driver saw, in order
    strings said;              // lines the bridge must have logged
};

struct row {
    const char *message;
    std::vector<step> steps;
    expected want;
};

// The bridge runs with a timeout of 2 s, so that a release that did not
// happen shows as an expiry within a 2.5 s pause.
const row rows[] = {
    {"WATCHDOG=1", {send("WATCHDOG=1"), send("WATCHDOG=1"), exit_with(0)}, {.triggers = 2, .said = {}}},
    {"WATCHDOG=trigger",
     {send("WATCHDOG=trigger"), sleep_ms(3000)},
     {.status = 3,
      .releases = 0,
      .expiries = 1,
      .said = {"svc: WATCHDOG=trigger: the watchdog fails now; closed without release, sending SIGABRT",
               "was killed by SIGABRT"}}},
    {"STOPPING=1",
     {send("STOPPING=1"), sleep_ms(2500), send("WATCHDOG=1"), exit_with(0)},
     {.said = {"svc: STOPPING=1: an orderly stop has begun", "svc: ignored WATCHDOG=1 after the stop began"}}},
    {"MAINPID=N",
     {fork_main(), sleep_ms(300), send("WATCHDOG=1"), exit_with(0)},
     {.triggers = 1, .said = {"svc: main process is now "}}},
    {"WATCHDOG_USEC=N",
     {send("WATCHDOG_USEC=2500000"), send("WATCHDOG=1"), exit_with(0)},
     {.triggers = 1, .timeouts = {"2", "3"}, .said = {"svc: timeout set to 3 s"}}},
    {"WATCHDOG_USEC=0",
     {send("WATCHDOG_USEC=0"), sleep_ms(2500), send("WATCHDOG=1"), send("WATCHDOG_USEC=4000000"), send("WATCHDOG=1"),
      exit_with(0)},
     {.registers = 2,
      .triggers = 1,
      .releases = 2,
      .timeouts = {"2", "4"},
      .said = {"svc: WATCHDOG_USEC=0: watchdog off", "svc: ignored WATCHDOG=1 while the watchdog is off",
               "svc: registered again"}}},
    {"EXTEND_TIMEOUT_USEC=N",
     {send("EXTEND_TIMEOUT_USEC=5000000"), exit_with(0)},
     {.said = {"svc: EXTEND_TIMEOUT_USEC=5000000: noted; the watchdog's timeout is unchanged"}}},
    {"STATUS=TEXT", {send("STATUS=serving 3 clients"), exit_with(0)}, {.said = {"svc: status: serving 3 clients"}}},
    {"RELOADING=1", {send("RELOADING=1"), send("READY=1"), exit_with(0)}, {.said = {"svc: reloading", "svc: ready"}}},
    {"READY=1", {send("READY=1"), send("WATCHDOG=1"), exit_with(0)}, {.triggers = 1, .said = {"svc: ready"}}},
    {"\\r\\n line ends", {send("READY=1\r\nWATCHDOG=1\r\n"), exit_with(0)}, {.triggers = 1, .said = {"svc: ready"}}},
};

unsigned count(const std::string &text, const std::regex &pattern) {
    return static_cast<unsigned>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
}

class MessagesUnderTheSimulator : public ::testing::TestWithParam<client> {};

// Each row is a new simulator run with the bridge inside it and the client's program inside the
// bridge. The driver's side is read from the log, the bridge's from its standard error; both must
// agree with the row.
TEST_P(MessagesUnderTheSimulator, MeanWhatTheyMeanToAServiceManager) {
#ifndef REVOZAVOZ_SIM
    GTEST_SKIP() << "revozavoz-sim is not built";
#else
    REVOZAVOZ_REQUIRE_EMULATOR();
    const client &c = GetParam();
    if (!c.available()) {
        // Where the emulator is required, a missing client fails the test, so that its rows cannot
        // go unrun unnoticed.
        if (revozavoz::emulator::emulator_required()) FAIL() << c.name << " is not installed (scripts/install-deps.sh)";
        GTEST_SKIP() << c.name << " is not installed";
    }
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/revozavoz-clients-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path log = dir / "log";
    // A NOTIFY_SOCKET inherited from whoever runs the tests must not make the bridge report to a
    // manager outside them.
    cli_test::scoped_environment clean(std::map<std::string, const char *>{{"NOTIFY_SOCKET", nullptr}});
    for (const auto &r : rows) {
        // The log path is the same for every row while the counts below are per row, so they rely
        // on each run starting the log afresh.
        strings argv{REVOZAVOZ_SIM, "--log", log.string(), "--", REVOZAVOZ_TOOL};
        argv.insert(argv.end(), {"run", "--type=simple", "--name", "svc", "--timeout", "2", "--verbose", "--"});
        const strings program = c.program(r.steps);
        argv.insert(argv.end(), program.begin(), program.end());
        const auto result = cli_test::run_program(argv);
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        const std::string seen = text.str();
        const std::string where = std::string(c.name) + ", " + r.message + ":\n" + seen + result.err;

        // Expectations rather than assertions: a failing row does not stop the later ones, and the
        // directory is still removed at the end.
        EXPECT_EQ(result.status, r.want.status) << where;
        EXPECT_EQ(count(seen, std::regex("\"svc\"  register")), r.want.registers) << where;
        EXPECT_EQ(count(seen, std::regex("\"svc\"  trigger #")), r.want.triggers) << where;
        EXPECT_EQ(count(seen, std::regex("\"svc\"  release")), r.want.releases) << where;
        EXPECT_EQ(count(seen, std::regex("EXPIRED")), r.want.expiries) << where;
        strings timeouts;
        const std::regex timeout("\"svc\"  timeout ([0-9]+) s");
        // Group 1 is the bare number, compared as text: the row that asks for 2500000 microseconds
        // must show "3" after the "2" set at the start.
        for (auto m = std::sregex_iterator(seen.begin(), seen.end(), timeout); m != std::sregex_iterator(); ++m)
            timeouts.push_back((*m)[1]);
        EXPECT_EQ(timeouts, r.want.timeouts) << where;
        for (const auto &line : r.want.said)
            EXPECT_NE(result.err.find(line), std::string::npos) << line << "\n" << where;
        // Differs from the lines about a single ignored assignment, such as "ignored WATCHDOG=1
        // after the stop began", which some rows do expect.
        EXPECT_EQ(result.err.find("ignored a notification"), std::string::npos) << where;
    }
    fs::remove_all(dir);
#endif
}

INSTANTIATE_TEST_SUITE_P(Clients, MessagesUnderTheSimulator, ::testing::ValuesIn(clients),
                         [](const ::testing::TestParamInfo<client> &info) { return std::string(info.param.name); });

}  // namespace
