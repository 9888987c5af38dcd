#pragma once
// Collector options arrive as the members of a configuration object. Each
// optioned collector has a typed options struct built from that object; a
// member the collector does not accept fails the call.
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "core/json.h"

namespace qv {

class OptionError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Throws OptionError "{collector}() got an unexpected option '{name}'" for the
// first member of `options` not in `accepted`. Null or a non-object passes.
void reject_unknown_options(const Json& options, std::initializer_list<const char*> accepted, const char* collector);

}  // namespace qv
