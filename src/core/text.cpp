/*
 * Trims, splits, parses, rounds and repairs text, with ASCII rules for white space and letter case
 * that no locale changes. The splitters and trim_view return views into the caller's text, which
 * must outlive them. The parsers accept a number only when it fills the whole input and report
 * anything else as nullopt. UTF-8 checking and repair both step through the text with
 * utf8_sequence_length, so they agree on what is valid.
 */
#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qv {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// std::from_chars takes no leading '+', so one is removed first. White space, trailing characters
// and values outside T all give nullopt: "+5" is 5, while "+-5", "5 " and "" are refused.
template <class T>
std::optional<T> parse_integer(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;  // one sign at most
    }
    if (s.empty() || s.front() == '+') return std::nullopt;
    if constexpr (std::is_unsigned_v<T>) {
        if (s.front() == '-') return std::nullopt;
    }
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// An invalid byte is skipped alone and the scan resumes at the next one, so a valid character
// right after it survives. A cut-off sequence E2 82 therefore becomes two replacement characters,
// or nothing when dropping.
template <bool Replace>
std::string utf8_repair(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = utf8_sequence_length(s, i);
        if (len > 0) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            if constexpr (Replace) out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string_view trim_view(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Length of the valid sequence starting at i, or 0; i must be below s.size(). The narrowed
// second-byte ranges refuse overlong forms (after E0 and F0), surrogates (after ED) and code
// points above U+10FFFF (after F4).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return 0;
    }
    return len;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = utf8_sequence_length(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_replace_invalid(std::string_view s) { return utf8_repair<true>(s); }

std::string utf8_drop_invalid(std::string_view s) { return utf8_repair<false>(s); }

// Scales, rounds and scales back where that is clearly right, and leaves near-ties to the decimal
// conversion. With one digit, 0.15 scales to exactly 1.5, which would round up to 0.2; the stored
// value is slightly below 0.15, so snprintf gives 0.1.
double round_decimal(double x, int digits) {
    if (!std::isfinite(x)) return x;
    static constexpr double POW10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    digits = std::clamp(digits, 0, 15);
    const double scale = POW10[digits];
    const double y = x * scale;
    // The negated test also returns x when the scaling overflowed to infinity. Past this point x
    // has at most 16 integer digits, so the text fits buf.
    if (!(std::fabs(y) < 4503599627370496.0)) return x;  // 2^52: no fraction left
    const double frac = std::fabs(y - std::trunc(y));
    if (std::fabs(y) < 1e9 && std::fabs(frac - 0.5) > 1e-6) return std::round(y) / scale;
    // Close to a tie (or too large for the shortcut): let the exact decimal
    // conversion decide.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, x);
    return std::strtod(buf, nullptr);
}

double round1(double x) {
    // Turns a negative zero into plain 0.0.
    if (x == 0) return 0.0;
    return round_decimal(x, 1);
}

// Clears out but can reuse its capacity, which suits a caller that splits many lines. Runs of
// white space count as one separator, so no field is empty.
void split_ws(std::string_view s, std::vector<std::string_view>& out) {
    out.clear();
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        while (i < n && is_space(s[i])) ++i;
        if (i == n) break;
        size_t start = i;
        while (i < n && !is_space(s[i])) ++i;
        out.push_back(s.substr(start, i - start));
    }
}

std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> out;
    split_ws(s, out);
    return out;
}

// A final newline adds no empty line, but blank lines inside the text are kept: "a\r\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string first_line(std::string_view text) { return trim(text.substr(0, text.find('\n'))); }

std::optional<std::int64_t> parse_int64(std::string_view s) { return parse_integer<std::int64_t>(s); }

std::optional<std::uint64_t> parse_uint64(std::string_view s) { return parse_integer<std::uint64_t>(s); }

std::optional<double> parse_double(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;  // one sign at most
    }
    if (s.empty() || s.front() == '+') return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // std::from_chars also reads "inf" and "nan", so the finite test is what refuses them.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace qv
