#pragma once
// The agent's JSON value: member order is part of the wire format.
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {
using Json = nlohmann::ordered_json;

// A configuration value counts as set when it is true, a non-zero number,
// or a non-empty text, array or object.
bool is_set(const Json& value);
// Member `key` of an object counts as set (missing members do not).
bool is_set(const Json& object, const std::string& key);

// Deepest nesting of arrays and objects accepted from outside: far more than
// any configuration or reply needs, far less than copying or destroying a
// value (both recursive) can take on a thread's stack.
inline constexpr int MAX_JSON_DEPTH = 64;

struct JsonTooDeep : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Nesting depth of the JSON text (strings skipped); stops counting once it
// exceeds `limit` and returns limit + 1.
int json_depth(std::string_view text, int limit = MAX_JSON_DEPTH);

// Equal in value, type and member order: 5 and 5.0 differ here (they do not
// for ==), and so do {"a":1,"b":2} and {"b":2,"a":1}. Recursive: for values
// within MAX_JSON_DEPTH.
bool identical(const Json& a, const Json& b);

// Parses text that comes from outside. Throws JsonTooDeep when it nests
// deeper than `max_depth`, Json::parse_error when it is not JSON.
Json parse_json(std::string_view text, int max_depth = MAX_JSON_DEPTH);
}  // namespace qv
