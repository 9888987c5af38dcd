#pragma once
// Text helpers shared by every layer: white space, case, UTF-8 repair and the
// decimal rounding of the records.
#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace qv
