#pragma once
// Small readers shared by the service collectors: numbers as the services
// print them, text split at a separator, the scrubbing of secrets out of
// error texts and the text options of a configuration object.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace qv::services {

// A whole decimal integer with optional sign and surrounding white space
// ("+12", " 7 "); throws std::invalid_argument "not an integer: 'x'" for
// anything else or a value outside int64.
int64_t to_int(std::string_view text);

// A finite decimal floating-point number with optional sign and surrounding
// white space ("5", "-1.5e3"); throws std::invalid_argument "not a number:
// 'x'" for anything else.
double to_float(std::string_view text);

// `text` split at every occurrence of `sep` (empty pieces kept).
std::vector<std::string> split(std::string_view text, char sep);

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
