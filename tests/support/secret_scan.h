#pragma once
// The suite-wide check that no secret reaches a log line: tests register the
// tokens, passwords, communities and pass phrases they hand to the code under
// test, and every line the code logs, at every level (debug included, whatever
// level the test set), is searched for them. A line holding one fails the
// running test.
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

// Adds a secret to look for (texts shorter than MIN_SECRET_LENGTH are too
// likely to occur by chance and are not registered). Thread-safe.
inline constexpr std::size_t MIN_SECRET_LENGTH = 4;
void register_secret(std::string_view secret);

// The registered secrets that occur in `text`.
std::vector<std::string> secrets_in(std::string_view text);

// Fails the running test for each registered secret in `text` (the output of
// an agent process, say); `where` names the text in the message.
void expect_no_secret(std::string_view text, std::string_view where);

// Installs the log tap that checks every line (idempotent). LogLines installs
// it; a test program's main may install it for tests that capture nothing.
void install_secret_scan();

// Lines that held a registered secret since the program started (the check
// itself fails the test that logged them; this is for the check's own test).
std::size_t secret_lines_seen();

}  // namespace qv::test
