// The device's grammar: exact, bounded, and total over arbitrary bytes.
#include "command_parser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sim = revozavoz::sim;

namespace {

using namespace std::string_literals;

// Flattens a parsed command into one line of text, so that every case in the tables can be
// compared as a string, whichever alternative the parser chose. std::visit needs an overload for
// each alternative, so a new kind of command has to be given its text here.
std::string describe(const sim::command &c) {
    struct {
        // Names go through escape_bytes because they may hold any byte; a NUL then shows up in the
        // expected text as \x00 instead of vanishing in a failure message.
        std::string operator()(const sim::register_command &r) { return "register[" + sim::escape_bytes(r.name) + "]"; }
        std::string operator()(const sim::timeout_command &t) { return "timeout " + std::to_string(t.units); }
        std::string operator()(const sim::trigger_command &) { return "trigger"; }
        std::string operator()(const sim::release_command &) { return "release"; }
        std::string operator()(const sim::init_start_command &s) { return "init-start " + std::to_string(s.units); }
        std::string operator()(const sim::init_done_command &) { return "init-done"; }
        std::string operator()(const sim::start_command &s) { return "start[" + sim::escape_bytes(s.name) + "]"; }
        std::string operator()(const sim::invalid_command &i) { return "invalid: " + std::string(i.reason); }
    } visitor;
    return std::visit(visitor, c);
}

// The record is a std::string and not a C string, so that it can carry NUL bytes to the parser.
struct parse_case {
    std::string record;
    std::string expected;
};
// GoogleTest finds this by its name and signature and uses it to print a parameter; the escaping
// keeps control bytes out of the test output.
void PrintTo(const parse_case &c, std::ostream *out) { *out << '"' << sim::escape_bytes(c.record) << '"'; }

class Parse : public testing::TestWithParam<parse_case> {};

TEST_P(Parse, GivesTheCommandOrSaysWhatIsWrong) {
    EXPECT_EQ(describe(sim::parse_command(sim::as_bytes(GetParam().record))), GetParam().expected)
        << "record: " << sim::escape_bytes(GetParam().record);
}

// Exactly 64 bytes: the literal gives five (a, space, b, NUL, 0xff) and 59 are added. Without the
// s suffix the literal would end at its NUL.
const std::string name64 = "a b\0\xff"s + std::string(59, 'n');

// Both sides of the length limit are covered: 64 bytes are accepted and 65 refused. An empty name
// is valid as long as the space is there. The largest number is 2^31 - 1, and init-start accepts 0
// where timeout starts at 1.
INSTANTIATE_TEST_SUITE_P(
    Commands, Parse,
    testing::Values(parse_case{"trigger", "trigger"}, parse_case{"release", "release"},
                    parse_case{"init-done", "init-done"}, parse_case{"register ", "register[]"},
                    parse_case{"register " + name64, "register[a b\\x00\\xff" + std::string(59, 'n') + "]"},
                    parse_case{"register " + name64 + "x", "invalid: name longer than 64 bytes"},
                    parse_case{"start daemon", "start[daemon]"},
                    parse_case{"start " + std::string(65, 'x'), "invalid: name longer than 64 bytes"},
                    parse_case{"timeout 1", "timeout 1"}, parse_case{"timeout 2147483647", "timeout 2147483647"},
                    parse_case{"init-start 0", "init-start 0"},
                    parse_case{"init-start 2147483647", "init-start 2147483647"}));

// A number has one spelling only: no sign, no leading zero, no blank or NUL around it. 2147483648
// is one past the limit, and 99999999999999999999 does not fit in 64 bits either, so a parser that
// wrapped around would be caught. "00" is refused although init-start takes "0".
INSTANTIATE_TEST_SUITE_P(Numbers, Parse,
                         testing::Values(parse_case{"timeout 0", "invalid: not a number from 1 to 2147483647"},
                                         parse_case{"timeout 2147483648", "invalid: not a number from 1 to 2147483647"},
                                         parse_case{"timeout 99999999999999999999",
                                                    "invalid: not a number from 1 to 2147483647"},
                                         parse_case{"timeout 01", "invalid: not a number from 1 to 2147483647"},
                                         parse_case{"timeout +5", "invalid: not a number from 1 to 2147483647"},
                                         parse_case{"timeout -5", "invalid: not a number from 1 to 2147483647"},
                                         parse_case{"timeout ", "invalid: not a number from 1 to 2147483647"},
                                         parse_case{"timeout 5 ", "invalid: not a number from 1 to 2147483647"},
                                         parse_case{"timeout  5", "invalid: not a number from 1 to 2147483647"},
                                         parse_case{"timeout 5\0"s, "invalid: not a number from 1 to 2147483647"},
                                         parse_case{"init-start 00", "invalid: not a number from 0 to 2147483647"},
                                         parse_case{"init-start -0", "invalid: not a number from 0 to 2147483647"}));

// The word before the first space decides the reason. "trigger " has a known word with something
// wrong after it, so it is malformed; in "trigger\n" the newline belongs to the word, which makes
// it unknown. A trailing newline is thus not stripped, and a record written with one is no
// command.
INSTANTIATE_TEST_SUITE_P(Unknown, Parse,
                         testing::Values(parse_case{"", "invalid: empty write"},
                                         parse_case{"trigger\n", "invalid: unknown command"},
                                         parse_case{"trigger ", "invalid: malformed command"},
                                         parse_case{"Trigger", "invalid: unknown command"},
                                         parse_case{"triggers", "invalid: unknown command"},
                                         parse_case{"register", "invalid: malformed command"},
                                         parse_case{"timeout", "invalid: malformed command"},
                                         parse_case{"init-done 1", "invalid: malformed command"},
                                         parse_case{"\0trigger"s, "invalid: unknown command"},
                                         parse_case{"trigger\0"s, "invalid: unknown command"}));

TEST(CommandWord, IsEverythingBeforeTheFirstSpace) {
    EXPECT_EQ(sim::command_word(sim::as_bytes("timeout abc")), "timeout");
    EXPECT_EQ(sim::command_word(sim::as_bytes("trigger")), "trigger");
    // A leading space leaves an empty word; blanks are not skipped to find one.
    EXPECT_EQ(sim::command_word(sim::as_bytes(" x")), "");
    EXPECT_TRUE(sim::is_command_word("init-start"));
    // The whole word has to match; a prefix of init-start and init-done does not count.
    EXPECT_FALSE(sim::is_command_word("init"));
}

// The documented decoding of escape_bytes, as a user of the log would write it.
std::string unescape(const std::string &text) {
    // Two escapes are understood, a doubled backslash and \x with two hex digits. Anything else is
    // copied as it is.
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
        } else if (text[i + 1] == '\\') {
            bytes += '\\';
            // Steps onto the second backslash; the loop's own increment then passes it.
            ++i;
        } else {
            bytes += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            // For \x0a, i stands on the backslash, the digits are at i + 2, and adding 3 moves to
            // the last digit, which the loop's increment passes.
            i += 3;
        }
    }
    return bytes;
}

TEST(EscapeBytes, IsPrintableQuoteFreeAndLossless) {
    std::string every_byte;
    // The counter is an int because an unsigned char could never reach 256 and the loop would not
    // end.
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
    const std::string escaped = sim::escape_bytes(every_byte);
    for (const char c : escaped) {
        EXPECT_TRUE(c >= 0x20 && c <= 0x7e && c != '"') << static_cast<int>(c);
    }
    // The round trip over all 256 values shows that no byte is lost or confused with another,
    // including the backslash that introduces the escapes.
    EXPECT_EQ(unescape(escaped), every_byte);
    EXPECT_EQ(sim::escape_bytes("a\\b\"c\n\x7f"s), "a\\\\b\\x22c\\x0a\\x7f");
}

}  // namespace
