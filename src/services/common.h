#pragma once
// Small readers shared by the service collectors: numbers as the services
// print them, JSON replies with a bound on nesting, and the scrubbing of
// secrets out of error texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace qv::services {

// A whole decimal integer with optional sign and surrounding white space
// ("+12", " 7 "); nullopt for anything else or a value outside int64.
std::optional<int64_t> parse_int(std::string_view text);

// The same, throwing std::invalid_argument "invalid literal for int(): 'x'".
int64_t to_int(std::string_view text);

// A decimal floating-point number with optional sign and surrounding white
// space ("5", "-1.5e3", "inf"); nullopt for anything else.
std::optional<double> parse_float(std::string_view text);

// The same, throwing std::invalid_argument "could not convert to float: 'x'".
double to_float(std::string_view text);

// `text` split at every occurrence of `sep` (empty pieces kept).
std::vector<std::string> split(std::string_view text, char sep);

// `text` split into lines at line feeds, carriage returns or both.
std::vector<std::string> split_lines(std::string_view text);

inline constexpr int MAX_JSON_DEPTH = 64;

// Parses a reply body; throws (nlohmann's parse error, or std::runtime_error
// for nesting deeper than MAX_JSON_DEPTH).
Json parse_json(std::string_view body);

// The user-information part ("user:password") of a URL, or "" when it has
// none.
std::string url_userinfo(std::string_view url);

// `text` with every occurrence of each non-empty secret replaced by "***".
std::string redact(std::string text, const std::vector<std::string>& secrets);

// The secrets a URL carries: its user information and the password in it.
std::vector<std::string> url_secrets(std::string_view url);

// Reads the text option `name` into `out` (null keeps the default); throws
// OptionError for any other kind of value.
void read_text_option(const Json& options, const char* name, const char* collector, std::string& out);

}  // namespace qv::services
