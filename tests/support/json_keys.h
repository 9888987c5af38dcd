#pragma once
// The member names of a JSON object in their order, for tests that pin the
// order of a record's keys.
#include <string>
#include <vector>

#include "core/json.h"

namespace qv::test {

inline std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

}  // namespace qv::test
