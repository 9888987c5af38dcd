#pragma once
// The spool's file operations, once per system (upload/linux/spool_file.cpp,
// upload/windows/spool_file.cpp). Segment files are held as int descriptors
// on both systems (the C runtime's on Windows). A failure returns false, -1
// or nullopt and leaves its errno value in errno. Internal to src/upload.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qv::upload::detail {

// Creates the spool directory for the agent's account alone; an existing
// one is not an error.
bool make_spool_directory(const std::string& dir);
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

// A segment for reading; a new segment (it must not exist) for appending.
int open_segment(const std::string& path);
int create_segment(const std::string& path);
void close_segment(int fd);
bool remove_segment(const std::string& path);
std::optional<std::uint64_t> segment_size(int fd);
// Appends all `n` bytes.
bool write_all(int fd, const char* buf, std::size_t n);
bool truncate_segment(int fd, std::uint64_t size);
// Flushes the segment's data to disk.
void sync_segment(int fd);

}  // namespace qv::upload::detail
