#pragma once
// Small helpers for the values of host records.
#include <string>
#include <string_view>

namespace qv {

// round(x, 1) with Python's semantics: the exact binary value rounded
// correctly to one decimal (ties to even).
double round1(double x);

// The text with every byte sequence that is not valid UTF-8 replaced by
// U+FFFD, so that names taken from the kernel (process names, mount points)
// can always be serialised.
std::string sanitize_utf8(std::string_view text);

}  // namespace qv
