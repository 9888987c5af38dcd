#include "services/common.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/options.h"
#include "core/text.h"

namespace qv::services {

int64_t to_int(std::string_view text) {
    auto v = parse_int64(trim_view(text));
    if (!v) throw std::invalid_argument("not an integer: '" + std::string(text) + "'");
    return *v;
}

double to_float(std::string_view text) {
    auto v = parse_double(trim_view(text));
    if (!v) throw std::invalid_argument("not a number: '" + std::string(text) + "'");
    return *v;
}

std::optional<int64_t> checked_int64(double value) {
    // 2^63 is exact in a double; every double below it truncates into range.
    constexpr double LIMIT = 9223372036854775808.0;
    if (!std::isfinite(value) || value < -LIMIT || value >= LIMIT) return std::nullopt;
    return static_cast<int64_t>(value);
}

std::optional<int64_t> checked_int64(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) return checked_int64(value.get<double>());
    return std::nullopt;
}

std::optional<int64_t> checked_difference(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
    return out;
}

Json int_or_null(std::optional<int64_t> value) { return value ? Json(*value) : Json(nullptr); }

Json number_or_null(std::optional<double> value) { return value ? Json(*value) : Json(nullptr); }

std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string url_userinfo(std::string_view url) {
    size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t at = authority.rfind('@');
    return at == std::string_view::npos ? std::string() : std::string(authority.substr(0, at));
}

std::vector<std::string> url_secrets(std::string_view url) {
    std::string info = url_userinfo(url);
    if (info.empty()) return {};
    std::vector<std::string> out{info};
    size_t colon = info.find(':');
    if (colon != std::string::npos && colon + 1 < info.size()) out.push_back(info.substr(colon + 1));
    return out;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        size_t pos = 0;
        while ((pos = text.find(secret, pos)) != std::string::npos) {
            text.replace(pos, secret.size(), "***");
            pos += 3;
        }
    }
    return text;
}

void read_text_option(const Json& options, const char* name, const char* collector, std::string& out) {
    if (!options.is_object()) return;
    auto it = options.find(name);
    if (it == options.end() || it->is_null()) return;
    if (!it->is_string())
        throw OptionError(std::string(collector) + "() option '" + name + "' must be a text, not " + it->type_name());
    out = it->get<std::string>();
}

}  // namespace qv::services
