#pragma once
// Text helpers shared by every layer: white space, case, UTF-8 repair and the
// decimal rounding of the records.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// `s` without white space (space, tab, newline, CR, FF, VT) at both ends.
std::string_view trim_view(std::string_view s);
// The same, as a string of its own.
std::string trim(std::string_view s);

// ASCII lower case; other bytes unchanged.
std::string lower(std::string_view s);

// Length of the well-formed UTF-8 sequence that starts at `s[i]` (1 to 4),
// or 0 when the byte there starts none (overlong forms, surrogates and code
// points above U+10FFFF are not well formed).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Whether the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// The text with every byte that starts no well-formed sequence replaced by
// U+FFFD, so that names taken from the kernel (process names, mount points)
// can always be serialised.
std::string utf8_replace_invalid(std::string_view s);

// The text with every byte that starts no well-formed sequence dropped (the
// reading of a tool's output as UTF-8, ignoring errors).
std::string utf8_drop_invalid(std::string_view s);

// `x` rounded to `digits` decimal places to the nearest, ties to even,
// decided on the exact binary value (Python's round(x, digits)).
// 0 <= digits <= 15; non-finite values come back unchanged.
double round_decimal(double x, int digits);

// round_decimal(x, 1), with 0 for any zero (no "-0.0" in a record).
double round1(double x);

// --- lines, fields and numbers of the text that files, tools and services give

// Fields of `s` separated by runs of white space (space, tab, newline, CR,
// FF, VT); no empty fields. The views point into `s`. The second form
// reuses `out` (cleared first).
std::vector<std::string_view> split_ws(std::string_view s);
void split_ws(std::string_view s, std::vector<std::string_view>& out);

// Calls f(line) for every line of `text`, without its '\n'. A last line
// without '\n' is passed too; an empty text gives no call.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        if (nl == std::string_view::npos) {
            f(text);
            return;
        }
        f(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
}

// The lines of a text (split at line feeds; a carriage return before the line
// feed is dropped; no empty last line for a text that ends with a line feed).
std::vector<std::string_view> split_lines(std::string_view text);

// The text before the first line feed, trimmed.
std::string first_line(std::string_view text);

// Whole-text number parsing: an optional sign ('+', or '-' for the signed
// and floating forms) followed by the number, nothing else (no white space).
// nullopt when the text is not such a number or does not fit.
std::optional<std::int64_t> parse_int64(std::string_view s);
std::optional<std::uint64_t> parse_uint64(std::string_view s);
// Decimal or exponent notation; only finite values.
std::optional<double> parse_double(std::string_view s);

}  // namespace qv
