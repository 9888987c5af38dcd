/*
 * Turns raw values into forms a record can hold: a double is rounded to one decimal by way of its
 * printed text, and a byte string is rebuilt as well-formed UTF-8.
 */
#include "host/record_format.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace qv {

double round1(double x) {
    if (x == 0) return 0.0;  // the common case of an idle process
    // printf rounds the exact binary value correctly (ties to even), which is
    // what Python's round(x, 1) does.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", x);
    return std::strtod(buf, nullptr);
}

std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        uint32_t min = 0;
        if (c < 0x80) len = 1;
        else if ((c & 0xE0) == 0xC0) len = 2, min = 0x80;
        else if ((c & 0xF0) == 0xE0) len = 3, min = 0x800;
        else if ((c & 0xF8) == 0xF0) len = 4, min = 0x10000;
        // A stray continuation byte leaves len at 0, and a sequence cut off by the end of the text
        // fails the length test.
        bool valid = len > 0 && i + len <= s.size();
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; valid && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses overlong forms (C0 80 decodes to 0, below its minimum 0x80), surrogates and
        // values past U+10FFFF.
        if (valid && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        if (valid) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Skips one byte only, so E2 41 gives U+FFFD and then "A".
            ++i;
        }
    }
    return out;
}

}  // namespace qv
