#pragma once
// The agent's JSON value: member order is part of the wire format.
#include <nlohmann/json.hpp>

namespace qv {
using Json = nlohmann::ordered_json;

// A configuration value counts as set when it is true, a non-zero number,
// or a non-empty text, array or object.
bool is_set(const Json& value);
// Member `key` of an object counts as set (missing members do not).
bool is_set(const Json& object, const std::string& key);
}  // namespace qv
