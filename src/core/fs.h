#pragma once
// Small file helpers shared by every layer: the one file reader, the one
// directory listing and the errno text of log lines.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// Reads a whole file with open/read (no iostreams). On failure returns nullopt
// and, when `err` is given, stores the errno value.
std::optional<std::string> read_file(const std::string& path, int* err = nullptr);

// Reads a whole file that must be a regular file of at most `max_size`
// bytes: a FIFO, device or socket is refused without being read (nor waited
// for), a longer file without being read to its end. On failure returns
// nullopt; `err` gets the errno value (EINVAL for a file that is not
// regular, EFBIG for one that is too large) and `error` a readable text.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_size, int* err = nullptr,
                                             std::string* error = nullptr);

// Reads `n` bytes at `offset` of the descriptor `fd` (of the C library, or
// the C runtime on Windows) without moving its position; false on an error
// (errno set) or when the file ends first.
bool pread_all(int fd, char* buf, std::size_t n, std::uint64_t offset);

// The names in a directory, in directory order, without "." and "..". On
// failure returns nullopt and, when `err` is given, stores the errno value.
std::optional<std::vector<std::string>> list_dir(const std::string& path, int* err = nullptr);

// Formats an errno value as "ENAME: message" (the form used in every log line).
std::string errno_text(int err);

}  // namespace qv
