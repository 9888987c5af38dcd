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

// Replaces the content of `path` as write_file_atomic() does. When the
// directory refuses the temporary file for lack of permission, or the file is
// a mount point of its own that cannot be renamed over, an existing regular
// file that we may write is rewritten in place instead: emptied, written and
// flushed to disk, keeping its owner; its mode becomes `mode` where we may
// change it.
// A crash during that write can leave the file short, which is why it is only
// the fallback. Returns false and sets `error` to "kind: message" on failure
// (the error of the in-place write when that was tried).
bool save_file(const std::string& path, const std::string& content, mode_t mode, std::string& error);

// Replaces the content of `path` as save_file() does, keeping the access of
// an existing file: its mode and (where we may restore it) its owner and
// group on POSIX, its access list on Windows; a new file gets `mode` (on
// Windows the access its folder hands down). An existing file that we may
// not write (on Windows: a read-only one) is left as it is: false with an
// "EACCES: ..." error.
bool save_file_keeping_access(const std::string& path, const std::string& content, mode_t mode, std::string& error);

}  // namespace qv
