/*
 * Checks that parse_whole_number() gives a value only for text that is wholly a decimal number
 * within an inclusive range, and nullopt otherwise.
 */
#include "strict_number.hpp"

#include <gtest/gtest.h>

namespace {

using revozavoz::cli::parse_whole_number;

TEST(StrictNumber, AcceptsPlainDecimalsWithinTheRangeOnly) {
    const struct {
        const char *text;
        std::int64_t low, high;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"0", 0, 10, 0},
        {"10", 0, 10, 10},
        {"11", 0, 10, std::nullopt},
        {"-1", 0, 10, std::nullopt},
        {"-2147483648", INT32_MIN, INT32_MAX, INT32_MIN},
        {"2147483648", INT32_MIN, INT32_MAX, std::nullopt},
        {"99999999999999999999", 0, INT64_MAX, std::nullopt},  // beyond 64 bits
        {"", 0, 10, std::nullopt},
        {"-", -10, 10, std::nullopt},
        {"+5", 0, 10, std::nullopt},
        {" 5", 0, 10, std::nullopt},
        {"5 ", 0, 10, std::nullopt},
        {"12x", 0, 100, std::nullopt},
        {"0x1", 0, 100, std::nullopt},
        {"007", 0, 10, 7},
    };
    // The quotes in the failure message make an empty text or a stray space visible.
    for (const auto &c : cases)
        EXPECT_EQ(parse_whole_number(c.text, c.low, c.high), c.expected) << '"' << c.text << '"';
}

TEST(StrictNumber, StopsAtAnEmbeddedNul) {
    // The length 3 makes the view hold 5, NUL and 1; from the pointer alone it would end at the
    // NUL. The literal is split because \01 would be one octal escape.
    EXPECT_EQ(parse_whole_number(std::string_view("5\0"
                                                  "1",
                                                  3),
                                 0, 100),
              std::nullopt);
}

}  // namespace
