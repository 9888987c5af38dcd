#pragma once
// Small file helpers shared by the statistics readers and the checks.
#include <optional>
#include <string>

namespace qv {

// Reads a whole file with open/read (no iostreams). On failure returns nullopt
// and, when `err` is given, stores the errno value.
std::optional<std::string> read_file(const std::string& path, int* err = nullptr);

}  // namespace qv
