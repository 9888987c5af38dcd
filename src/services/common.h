#pragma once
// Small readers shared by the service collectors: numbers as the services
// print them or send them in JSON (range-checked), text split at a separator,
// the scrubbing of secrets out of error texts, the serialized size of a value
// passed through and the text options of a configuration object.
#include <cstddef>
#include <cstdint>
#include <optional>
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

// `value` truncated toward zero when the result fits int64; nullopt for NaN,
// infinities and anything outside [-2^63, 2^63).
std::optional<int64_t> checked_int64(double value);

// A JSON number as int64: integers as they are (unsigned ones only up to
// INT64_MAX), floating-point ones through checked_int64(double); nullopt for
// a number out of range and for any other kind of value.
std::optional<int64_t> checked_int64(const Json& value);

// a - b, or nullopt when the difference does not fit int64.
std::optional<int64_t> checked_difference(int64_t a, int64_t b);

// The value as JSON: the number, or null for nullopt.
Json int_or_null(std::optional<int64_t> value);
Json number_or_null(std::optional<double> value);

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
