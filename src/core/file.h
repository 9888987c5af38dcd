#pragma once
// Files held open as int descriptors on both systems (the C library's; on
// Windows the C runtime's, over a handle opened with delete sharing, so that
// a file may be removed while it is open, as on POSIX), directories of the
// agent's own and files only its account may read. A failure returns false,
// -1 or nullopt and leaves its errno value in errno (reads at an offset:
// pread_all() of core/fs.h).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qv {

// --- directories ---------------------------------------------------------
// Creates `dir` for the agent's account (mode 0700; on Windows an access list
// of SYSTEM, the Administrators and its owner, handed down to what it holds
// and none from its parent); an existing one is not an error.
bool make_private_directory(const std::string& dir);
// Makes a fresh directory in the system's temporary folder, named `prefix`
// and a random suffix, that only the agent's account may open (mode 0700; on
// Windows the account and SYSTEM alone): its path, or nullopt with `error`
// set ("kind: message").
std::optional<std::string> make_private_temp_directory(const std::string& prefix, std::string& error);
// Removes an empty directory.
bool remove_directory(const std::string& dir);
// Whether `dir` exists (`is_dir` says whether it is a directory).
bool stat_directory(const std::string& dir, bool& is_dir);
// Takes group and other access away from a directory of the agent's own
// (where the system has such modes).
void restrict_to_owner(const std::string& dir);
// Whether the agent may list and read the directory; write into it.
bool can_read_directory(const std::string& dir);
bool can_write_directory(const std::string& dir);
// Bytes that the agent may still write on the file system of `dir`
// (nullopt: unknown).
std::optional<std::uint64_t> available_bytes(const std::string& dir);
// Makes the names created in `dir` durable (where the system needs it).
void sync_directory(const std::string& dir);

// --- files -----------------------------------------------------------------
// An existing file, for reading.
int open_for_reading(const std::string& path);
// A new file (it must not exist) for appending, mode 0600 (on Windows the
// access its folder hands down).
int create_for_appending(const std::string& path);
// A new file (it must not exist) for writing, that only the agent's account
// may open: mode 0600, on Windows an access list of the account and SYSTEM
// alone, nothing inherited.
int create_private_file(const std::string& path);
void close_file(int fd);
bool remove_file(const std::string& path);
std::optional<std::uint64_t> file_size(int fd);
// Writes all `n` bytes after what the file holds: to a file of
// create_for_appending() or to one written only in order from its start.
bool write_all(int fd, const char* buf, std::size_t n);
// Cuts the file to `size` bytes (a file of create_for_appending() grows on
// from there).
bool truncate_file(int fd, std::uint64_t size);
// Flushes the file's data to disk.
void sync_file_data(int fd);

}  // namespace qv
