// The text helpers every reader shares: numbers, fields and lines of what
// files, tools and services give, and the sudo form of a command.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/subprocess_utils.h"
#include "core/text.h"

namespace qv {
namespace {

TEST(ParseNumbers, WholeTextWithOneOptionalSign) {
    // An empty optional means that the text is refused; this keeps a failure apart from a parsed
    // 0.
    struct Case {
        const char* text;
        std::optional<std::int64_t> signed_value;
        std::optional<std::uint64_t> unsigned_value;
    };
    // Each text goes through both parsers. `-42` is refused as unsigned instead of wrapping round.
    // The long numbers sit at the edges: 9223372036854775807 is the largest signed value, one more
    // fits only the unsigned type, and 18446744073709551616 is one too many for both.
    const Case cases[] = {
        {"42", 42, 42u},
        {"+42", 42, 42u},
        {"-42", -42, std::nullopt},
        {"0", 0, 0u},
        {"+-1", std::nullopt, std::nullopt},
        {"-+1", std::nullopt, std::nullopt},
        {"++1", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"1x", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), 9223372036854775807u},
        {"9223372036854775808", std::nullopt, 9223372036854775808u},
        {"18446744073709551616", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_int64(c.text), c.signed_value) << '"' << c.text << '"';
        EXPECT_EQ(parse_uint64(c.text), c.unsigned_value) << '"' << c.text << '"';
    }
}

TEST(ParseNumbers, DoublesAreFiniteAndWhole) {
    EXPECT_EQ(parse_double("1.5"), 1.5);
    EXPECT_EQ(parse_double("+1e3"), 1000.0);
    EXPECT_EQ(parse_double("-0.25"), -0.25);
    // `1e400` is well formed but too large for a double, and is refused rather than turned into
    // infinity.
    for (const char* bad : {"", "+-1", "1.5 ", "nan", "inf", "1e400", "1,5", "."})
        EXPECT_EQ(parse_double(bad), std::nullopt) << '"' << bad << '"';
}

TEST(SplitText, FieldsAndLines) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_ws("  cpu0 \t 12\n34\r\n"), (V{"cpu0", "12", "34"}));
    EXPECT_EQ(split_ws(" \t\n"), V{});
    // The CR before a newline goes, the empty line in the middle stays, and the last line counts
    // without a newline.
    EXPECT_EQ(split_lines("a\r\nb\n\nc"), (V{"a", "b", "", "c"}));
    // A final newline ends its line and does not open another, empty one.
    EXPECT_EQ(split_lines("a\n"), V{"a"});
    EXPECT_EQ(split_lines(""), V{});
    std::vector<std::string> seen;
    // The callback gets views, which are copied into strings here to be compared later.
    for_each_line("x\n\ny", [&](std::string_view l) { seen.emplace_back(l); });
    EXPECT_EQ(seen, (std::vector<std::string>{"x", "", "y"}));
    EXPECT_EQ(first_line("  smartctl 7.3 \nCopyright"), "smartctl 7.3");
}

TEST(SudoCommand, NeverPromptsForAPassword) {
    if (is_windows()) {
        // No sudo on Windows: the command runs as it is.
        EXPECT_EQ(sudo_command({"smartctl", "-i", "/dev/sda"}),
                  (std::vector<std::string>{"smartctl", "-i", "/dev/sda"}));
        return;
    }
    // With `-n`, `sudo` fails at once where it would need a password, so a command run unattended
    // cannot hang at a prompt.
    EXPECT_EQ(sudo_command({"smartctl", "-i", "/dev/sda"}),
              (std::vector<std::string>{"sudo", "-n", "smartctl", "-i", "/dev/sda"}));
}

}  // namespace
}  // namespace qv
