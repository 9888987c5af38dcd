#pragma once
// The agent's JSON value: member order is part of the wire format.
#include <cstddef>
#include <cstddef>
#include <cstdint>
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

// Most values (scalars, arrays and objects, object keys not counted) one
// document from outside may hold. A configuration holds a few hundred; the
// bound keeps what one parse can take to about 100 bytes a value (some 25 MiB
// at most) plus the text's own length, whatever the document's shape.
inline constexpr std::size_t MAX_JSON_VALUES = 200000;

struct JsonTooDeep : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct JsonTooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Nesting depth of the JSON text (strings skipped); stops counting once it
// exceeds `limit` and returns limit + 1.
int json_depth(std::string_view text, int limit = MAX_JSON_DEPTH);

// Equal in value, type and member order: 5 and 5.0 differ here (they do not
// for ==), and so do {"a":1,"b":2} and {"b":2,"a":1}. Recursive: for values
// within MAX_JSON_DEPTH.
bool identical(const Json& a, const Json& b);

// Parses text that comes from outside, in time linear in its length. Before
// anything is built, one pass over the text throws JsonTooDeep when it nests
// deeper than `max_depth` and JsonTooLarge when it holds more than
// `max_values` values. Text that is not JSON throws Json::parse_error (or
// Json::out_of_range for a number beyond a double). Member order is kept; of
// a key given twice the first place and the last value count.
Json parse_json(std::string_view text, int max_depth = MAX_JSON_DEPTH, std::size_t max_values = MAX_JSON_VALUES);

// Gives the memory the process has freed back to the system at once (a large
// reply or document leaves it with the allocator otherwise). Does nothing
// where the allocator offers no such call.
void release_free_memory();

namespace detail {
struct JsonExtent {
    int depth = 0;            // deepest nesting of arrays and objects
    std::size_t values = 0;   // scalars, arrays and objects (keys not counted)
};
// Depth and number of values of a JSON text, counted without building
// anything (exact for JSON; for other text an estimate the parser then
// refuses). Stops once the depth passes `depth_limit` or the count passes
// `value_limit`, so a figure past its limit is the limit + 1.
JsonExtent json_extent(std::string_view text, int depth_limit, std::size_t value_limit);
}  // namespace detail
// Bytes of `value`'s compact serialization (dump()), counted without building
// it; once the count passes `limit` the walk stops and limit + 1 is returned.
// A text that is not valid UTF-8 is counted as dump() with replacement would
// render it, close enough for a bound.
std::size_t serialized_size(const Json& value, std::size_t limit = SIZE_MAX - 1);

}  // namespace qv
