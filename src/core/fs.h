#pragma once
// Small file helpers shared by every layer: the one file reader, the one
// directory listing and the errno text of log lines.
#include <optional>
#include <string>
#include <vector>

namespace qv {

// Reads a whole file with open/read (no iostreams). On failure returns nullopt
// and, when `err` is given, stores the errno value.
std::optional<std::string> read_file(const std::string& path, int* err = nullptr);

// The names in a directory, in directory order, without "." and "..". On
// failure returns nullopt and, when `err` is given, stores the errno value.
std::optional<std::vector<std::string>> list_dir(const std::string& path, int* err = nullptr);

// Formats an errno value as "ENAME: message" (the form used in every log line).
std::string errno_text(int err);

}  // namespace qv
