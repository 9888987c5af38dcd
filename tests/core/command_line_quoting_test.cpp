// The Windows command line of the command runner: each argument must come
// back unchanged from the parser a Windows program uses. The table runs
// everywhere against the parser below (the rules of CommandLineToArgvW and of
// the C runtime); on Windows it also goes through CommandLineToArgvW itself.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/subprocess_utils.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "core/windows/windows_text.h"
#endif

using namespace qv;

namespace {

// The program name: up to the next quote when it starts with one, else up to
// the first blank or tab; no backslash escapes.
std::size_t parse_program(std::string_view line, std::string& program) {
    std::size_t i = 0;
    if (!line.empty() && line[0] == '"') {
        std::size_t end = line.find('"', 1);
        if (end == std::string_view::npos) end = line.size();
        program = std::string(line.substr(1, end - 1));
        return end + 1;
    }
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
    return i;
}

// The arguments: blanks and tabs outside quotes separate; 2n backslashes
// before a quote give n and the quote opens or closes; 2n+1 give n and a
// literal quote; backslashes elsewhere are literal; "" inside quotes is a
// literal quote.
std::vector<std::string> parse_command_line(std::string_view line) {
    std::vector<std::string> args(1);
    std::size_t i = parse_program(line, args[0]);
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size()) {
            char c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') ++n, ++i;
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        args.push_back(arg);
    }
    return args;
}

// Arguments with blanks, tabs, quotes and backslashes in every position.
const std::vector<std::string> ARGUMENTS = {
    "plain",
    "",
    " ",
    "a b",
    "a\tb",
    "a\nb",
    "a\vb",
    " leading",
    "trailing ",
    "\"",
    "\"\"",
    "a\"b",
    "\"quoted\"",
    "a\\b",
    "a\\\\b",
    "a\\",
    "a\\\\",
    "a b\\",
    "a b\\\\",
    "\\",
    "\\\"",
    "\\\\\"",
    "a\\\"b",
    "a\\\\\"b c",
    "C:\\Program Files\\Tool\\",
    "\\\\server\\share\\dir with blank\\",
    "-opt=\"x y\"",
    "--path=C:\\a b\\\\\"",
    "%PATH% & echo injected | more < x > y ^",
    "'single quotes'",
    "ünïcödé ✓ 日本",
};

}  // namespace

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string arg, quoted;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"C:\\dir\\", "C:\\dir\\"},  // no quotes: the backslashes stay single
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {"a\"b", "\"a\\\"b\""},
        {"a b\\", "\"a b\\\\\""},  // doubled before the closing quote
        {"a\\\"b", "\"a\\\\\\\"b\""},  // 1 backslash before a quote: 3
        {"a\\b c", "\"a\\b c\""},  // not before a quote: single
        {"%PATH%&|<>^", "%PATH%&|<>^"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::quote_windows_argument(c.arg), c.quoted) << c.arg;
}

TEST(WindowsCommandLine, EveryArgumentComesBackUnchanged) {
    for (const std::string program : {"tool", "C:\\Program Files\\Vendor\\tool.exe", "C:\\dir\\"}) {
        std::vector<std::string> cmd{program};
        cmd.insert(cmd.end(), ARGUMENTS.begin(), ARGUMENTS.end());
        auto line = detail::windows_command_line(cmd);
        ASSERT_TRUE(line);
        EXPECT_EQ(parse_command_line(*line), cmd) << *line;
        // One at a time as well, so a fault shows its argument.
        for (const auto& arg : ARGUMENTS) {
            auto one = detail::windows_command_line({program, arg, "next"});
            ASSERT_TRUE(one);
            EXPECT_EQ(parse_command_line(*one), (std::vector<std::string>{program, arg, "next"})) << *one;
        }
    }
}

TEST(WindowsCommandLine, RefusesWhatNoCommandLineCanCarry) {
    EXPECT_FALSE(detail::windows_command_line({}));
    EXPECT_FALSE(detail::windows_command_line({"to\"ol", "x"})) << "a program name is read without escapes";
    EXPECT_FALSE(detail::windows_command_line({"tool", std::string("a\0b", 3)}));
    EXPECT_FALSE(detail::windows_command_line({std::string("to\0ol", 5)}));
    EXPECT_EQ(detail::windows_command_line({"tool"}), "\"tool\"");
}

#ifdef _WIN32
TEST(WindowsCommandLine, CommandLineToArgvWReadsEveryArgumentBack) {
    std::vector<std::string> cmd{"C:\\Program Files\\Vendor\\tool.exe"};
    cmd.insert(cmd.end(), ARGUMENTS.begin(), ARGUMENTS.end());
    auto line = detail::windows_command_line(cmd);
    ASSERT_TRUE(line);
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(widen(*line).c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < argc; ++i) back.push_back(narrow(argv[i]));
    ::LocalFree(argv);
    ASSERT_EQ(back.size(), cmd.size()) << *line;
    for (std::size_t i = 0; i < cmd.size(); ++i) EXPECT_EQ(back[i], cmd[i]) << "argument " << i << " of " << *line;
}
#endif
