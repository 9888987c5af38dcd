#include "services/common.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "core/options.h"
#include "core/text.h"

namespace qv::services {

std::optional<int64_t> parse_int(std::string_view text) {
    std::string_view s = trim_view(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

int64_t to_int(std::string_view text) {
    auto v = parse_int(text);
    if (!v) throw std::invalid_argument("invalid literal for int(): '" + std::string(text) + "'");
    return *v;
}

std::optional<double> parse_float(std::string_view text) {
    std::string_view s = trim_view(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

double to_float(std::string_view text) {
    auto v = parse_float(text);
    if (!v) throw std::invalid_argument("could not convert to float: '" + std::string(text) + "'");
    return *v;
}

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

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find_first_of("\r\n", i);
        if (end == std::string_view::npos) {
            out.emplace_back(text.substr(i));
            break;
        }
        out.emplace_back(text.substr(i, end - i));
        i = end + 1;
        if (text[end] == '\r' && i < text.size() && text[i] == '\n') ++i;
    }
    return out;
}

Json parse_json(std::string_view body) {
    Json::parser_callback_t bound = [](int depth, Json::parse_event_t, Json&) {
        if (depth > MAX_JSON_DEPTH) throw std::runtime_error("JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH));
        return true;
    };
    return Json::parse(body.begin(), body.end(), bound);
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
