#pragma once
#include <string>
#include <string_view>

namespace qv {

// The text without white space at both ends.
std::string trim(std::string_view s);

}  // namespace qv
