// The command line: values reach the model, and bad values are usage errors.
#include "options.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace sim = revozavoz::sim;

namespace {

using ms = std::chrono::milliseconds;

// Takes its list by value because it puts the program's name in slot 0, where main would have it;
// callers pass only what follows the name. An empty list therefore still reaches parse_options
// with a count of 1. No null pointer is added after the last argument, so the count is the only
// bound.
sim::parsed_options parse(std::vector<const char *> args) {
    args.insert(args.begin(), "revozavoz-sim");
    return sim::parse_options(static_cast<int>(args.size()), args.data());
}

TEST(Options, ReachTheModelAndTheProgramKeepsItsOwnArguments) {
    // The options mix both spellings, a value after an equals sign and, for --log, a value as the
    // next argument. The first "--" ends the simulator's own options.
    const auto parsed = parse({"--unit=ms",
                               "--ping=0.25",
                               "--exclusive",
                               "--allow-close",
                               "--on-expire=reset",
                               "--node=char:99",
                               "--refuse-open=EACCES",
                               "--fail=trigger:EIO",
                               "--fail=timeout:5",
                               "--json",
                               "-q",
                               "--grace=2.5",
                               "--warn-slack=0.25",
                               "--fail-slack=0.1",
                               "--log",
                               "out.log",
                               "--",
                               "daemon",
                               "--ping=1",
                               "--",
                               "x"});
    // An assertion that stops the test, since the next line dereferences run and a rejected
    // command line leaves it empty.
    ASSERT_TRUE(parsed.run);
    const sim::options &o = *parsed.run;
    EXPECT_EQ(o.model.unit, ms(1));
    EXPECT_DOUBLE_EQ(o.model.ping_fraction, 0.25);
    EXPECT_TRUE(o.model.exclusive && o.model.allow_close && o.model.reset_on_expiry && o.json && o.quiet);
    EXPECT_EQ(o.node.kind, sim::node_kind::char_device);
    EXPECT_EQ(o.node.major, 99u);
    EXPECT_EQ(o.model.refuse_open, EACCES);
    EXPECT_EQ(o.model.write_faults.at("trigger"), EIO);
    // The fault was given as the number 5, which is EIO on Linux, so a number and a symbolic name
    // must end as the same value. A missing key makes at() throw, which also fails the test.
    EXPECT_EQ(o.model.write_faults.at("timeout"), EIO);
    // The grace period is in seconds whatever the unit: 2.5 becomes 2500 ms here although
    // --unit=ms was given.
    EXPECT_EQ(o.grace, ms(2500));
    EXPECT_DOUBLE_EQ(o.model.warn_slack, 0.25);
    EXPECT_DOUBLE_EQ(o.model.fail_slack, 0.1);
    EXPECT_EQ(o.log_path, "out.log");
    // The second "--" and the second --ping=1 are passed on untouched. Had the later --ping been
    // parsed as an option, 1 would have been refused as out of range.
    EXPECT_EQ(o.program, (std::vector<std::string>{"daemon", "--ping=1", "--", "x"}));
}

TEST(Options, DefaultsAreSecondsHalfTimeoutPingsAndReport) {
    // No "--" here: a first word that is not an option is enough to start the program's arguments.
    const auto parsed = parse({"daemon"});
    ASSERT_TRUE(parsed.run);
    EXPECT_EQ(parsed.run->model.unit, std::chrono::seconds(1));
    EXPECT_DOUBLE_EQ(parsed.run->model.ping_fraction, 0.5);
    EXPECT_FALSE(parsed.run->model.reset_on_expiry);
    EXPECT_FALSE(parsed.run->quiet);
    EXPECT_EQ(parsed.run->grace, ms(500));
    EXPECT_DOUBLE_EQ(parsed.run->model.warn_slack, 0.2);
    EXPECT_DOUBLE_EQ(parsed.run->model.fail_slack, 0);
    EXPECT_EQ(parsed.run->program, std::vector<std::string>{"daemon"});
}

// Each parameter is a whole argument list without the program's name, which parse() adds.
class BadOption : public testing::TestWithParam<std::vector<const char *>> {};

TEST_P(BadOption, IsAUsageError) {
    // Capturing has to start before the parse, because the message is written to stderr during the
    // call and not returned with the result.
    testing::internal::CaptureStderr();
    const auto parsed = parse(GetParam());
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(parsed.run);
    EXPECT_EQ(parsed.exit_status, 2);
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(message.rfind("revozavoz-sim: ", 0), 0u) << message;
    // The first newline must be the last character. An empty message would pass here, as both
    // sides become npos, so it is the prefix check above that rules silence out.
    EXPECT_EQ(message.find('\n'), message.size() - 1) << "one line: " << message;
}

// The first two cases name no program. The others end in "--" and "d", a complete program, so that
// the option before it is the only reason to refuse the line. Several values sit just outside a
// limit: a ping fraction of 1, a grace of 86401 s, one second more than a day. A seed is refused
// both without a stall and with a fixed one.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadOption,
    testing::Values(
        std::vector<const char *>{}, std::vector<const char *>{"--"},
        std::vector<const char *>{"--unit=min", "--", "d"}, std::vector<const char *>{"--ping=1", "--", "d"},
        std::vector<const char *>{"--ping=-0.1", "--", "d"}, std::vector<const char *>{"--node=socket", "--", "d"},
        std::vector<const char *>{"--node=char:x", "--", "d"},
        std::vector<const char *>{"--refuse-open=ENOTANERRNO", "--", "d"},
        std::vector<const char *>{"--refuse-open=0", "--", "d"}, std::vector<const char *>{"--fail=trigger", "--", "d"},
        std::vector<const char *>{"--fail=kick:EIO", "--", "d"},
        std::vector<const char *>{"--fail=trigger:4096", "--", "d"},
        std::vector<const char *>{"--on-expire=panic", "--", "d"}, std::vector<const char *>{"--grace=-1", "--", "d"},
        std::vector<const char *>{"--grace=86401", "--", "d"}, std::vector<const char *>{"--grace=1s", "--", "d"},
        std::vector<const char *>{"--bogus", "--", "d"}, std::vector<const char *>{"--warn-slack=1", "--", "d"},
        std::vector<const char *>{"--warn-slack=20%", "--", "d"},
        std::vector<const char *>{"--fail-slack=-0.1", "--", "d"},
        std::vector<const char *>{"--stall=300:1000", "--", "d"}, std::vector<const char *>{"--stall=often", "--", "d"},
        std::vector<const char *>{"--unit=s", "--stall=100000:1", "--", "d"},
        std::vector<const char *>{"--stall=random:0", "--", "d"}, std::vector<const char *>{"--seed=5", "--", "d"},
        std::vector<const char *>{"--stall=1000:300", "--seed=5", "--", "d"},
        std::vector<const char *>{"--stall=random:5", "--seed=-1", "--", "d"},
        std::vector<const char *>{"--stall=random:5", "--seed=x", "--", "d"}));

TEST(Options, StallsAreInTheUnitAndARandomOneTakesItsSeed) {
    // In the default unit of seconds, 1.5:0.25 is a stall every 1500 ms that lasts 250 ms.
    const auto fixed = parse({"--stall=1.5:0.25", "--", "d"});
    ASSERT_TRUE(fixed.run);
    ASSERT_TRUE(fixed.run->stalls);
    EXPECT_EQ(fixed.run->stalls->every, ms(1500));
    EXPECT_EQ(fixed.run->stalls->length, ms(250));
    EXPECT_FALSE(fixed.run->seed);
    // The seed is 2^64 - 1, the largest 64-bit unsigned value, so reading it through a signed or
    // narrower type would show. The 300 is now milliseconds, because of --unit=ms.
    const auto random = parse({"--unit=ms", "--stall=random:300", "--seed=18446744073709551615", "--", "d"});
    ASSERT_TRUE(random.run);
    EXPECT_TRUE(random.run->stalls->random);
    EXPECT_EQ(random.run->stalls->length, ms(300));
    EXPECT_EQ(random.run->seed, 18446744073709551615u);
    EXPECT_FALSE(parse({"d"}).run->stalls);
    // The message repeats both numbers as they were typed, in the order length, then period.
    testing::internal::CaptureStderr();
    parse({"--unit=ms", "--stall=300:1000", "--", "d"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "revozavoz-sim: --stall: a stall of 1000 must be shorter than its period 300\n");
}

TEST(Options, HelpDescribesTheDriverAndExitsZero) {
    testing::internal::CaptureStdout();
    const auto parsed = parse({"--help"});
    const std::string help = testing::internal::GetCapturedStdout();
    // An empty run does not by itself mean failure: help leaves it empty too, and only the exit
    // status, 0 here and 2 for a usage error, tells them apart.
    EXPECT_FALSE(parsed.run);
    EXPECT_EQ(parsed.exit_status, 0);
    EXPECT_NE(help.find("\"timeout N\"       starts its countdown"), std::string::npos) << help;
    EXPECT_NE(help.find("--on-expire"), std::string::npos);
    // One usage line, first, naming the program; no type placeholders.
    EXPECT_EQ(help.rfind("Usage: revozavoz-sim [OPTIONS] -- PROGRAM [ARG...]\n", 0), 0u) << help;
    // Starting at 1 skips the "Usage:" that the line above found at position 0, so a match here
    // would be a second one.
    EXPECT_EQ(help.find("Usage:", 1), std::string::npos) << help;
    EXPECT_EQ(help.find("TEXT"), std::string::npos) << help;
    // The trailing space in each entry closes the token: "F=0.5 " would not match a default of
    // 0.55.
    for (const char *option : {"--ping F=0.5 ", "--grace SECONDS=0.5 ", "-h,--help ", "-V,--version ", "-q,--quiet "})
        EXPECT_NE(help.find(option), std::string::npos) << option << " in\n" << help;
    EXPECT_NE(help.find("revozavoz-sim(1)"), std::string::npos) << "points to the field list";
}

// -h and -V are --help and --version, each printed to stdout with status 0.
TEST(Options, ShortHelpAndVersionAreTheLongOnes) {
    // Uses only EXPECT checks, since the ASSERT macros return without a value and cannot be used
    // in a function that returns text.
    const auto printed = [](const char *option) {
        testing::internal::CaptureStdout();
        const auto parsed = parse({option});
        std::string text = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(parsed.run) << option;
        EXPECT_EQ(parsed.exit_status, 0) << option;
        return text;
    };
    EXPECT_EQ(printed("-h"), printed("--help"));
    EXPECT_EQ(printed("-V"), "revozavoz-sim " REVOZAVOZ_VERSION "\n");
    EXPECT_EQ(printed("--version"), "revozavoz-sim " REVOZAVOZ_VERSION "\n");
}

TEST(Options, AFractionOutOfRangeSaysWhatIsAllowed) {
    testing::internal::CaptureStderr();
    // The upper bound is excluded, so 1 itself is refused, and the message ends with the value as
    // typed.
    parse({"--ping=1", "--", "d"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "revozavoz-sim: --ping: not a fraction from 0 to below 1: 1\n");
}

}  // namespace
