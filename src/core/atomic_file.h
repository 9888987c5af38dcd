#pragma once
#include <string>
#include <sys/types.h>

namespace qv {

// Replaces `path` atomically: writes a temporary file in the same directory,
// flushes it to disk with the given mode, then renames it over the target.
// A symbolic link is followed: the file it names is replaced, the link kept.
// Something other than a regular file there (a device, a FIFO, a directory)
// is never replaced.
// On failure the target is untouched; returns false and sets `error` to
// "kind: message".
bool write_file_atomic(const std::string& path, const std::string& content, mode_t mode, std::string& error);

}  // namespace qv
