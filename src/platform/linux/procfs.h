#pragma once
// Small helpers for reading the kernel's text files under /proc and /sys.
// Shared by the host statistics readers; every reader takes its root
// directory as a parameter so that tests can point it at captured files.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"

namespace qv::procfs {

inline constexpr const char* PROC_ROOT = "/proc";
inline constexpr const char* SYS_ROOT = "/sys";

// The whole file. Throws std::system_error (code: the errno value, message:
// "{path}: {reason}") when it cannot be opened or read.
std::string read_text(const std::string& path);

// The whole file, or nullopt when it (or a directory on its path) does not
// exist. Any other failure throws as read_text() does.
std::optional<std::string> read_text_if_exists(const std::string& path);

// The whole file, or nullopt on any failure (missing, unreadable, EIO...).
std::optional<std::string> read_text_or_none(const std::string& path);

// The text helpers every reader uses (core/text.h).
using qv::for_each_line;
using qv::parse_double;
using qv::parse_int64;
using qv::parse_uint64;
using qv::split_ws;

// Names in a directory, without "." and "..", sorted bytewise. Empty when
// the directory cannot be read.
std::vector<std::string> list_dir(const std::string& path);

// The sensors of one kind among the hwmon devices under
// {sys_root}/class/hwmon: for every file named "{prefix}*_*" in a device
// directory "hwmon*" (or in its "device" subdirectory when `in_device_dir`),
// the path up to the first '_' of the file name ("{dir}/temp1" for
// "{dir}/temp1_input"), without repeats, sorted bytewise.
std::vector<std::string> hwmon_sensor_stems(const std::string& sys_root, std::string_view prefix,
                                            bool in_device_dir);

// The same from a list of hwmon device directories (see hwmon_devices()).
std::vector<std::string> hwmon_sensor_stems(const std::vector<std::string>& device_dirs, std::string_view prefix,
                                            bool in_device_dir);

// The device directories "{sys_root}/class/hwmon/hwmon*", sorted.
std::vector<std::string> hwmon_devices(const std::string& sys_root);

// Seconds for which a reading may be handed from one collector to the next
// of those that run back to back in the same cycle.
inline constexpr double SHARED_READING_MAX_AGE = 0.5;

// One file read on behalf of collectors that run one right after the other
// in a cycle (memory and swap, the CPU collectors, the two file-handle
// figures), so that the file is read once per cycle: a reading taken by one
// user is handed to each other user once, while it is not older than
// `max_age` on the monotonic clock; a user that has had the current reading
// already (or took it itself) gets a fresh one. Not thread-safe: the owner
// serialises calls.
class SharedReading {
public:
    struct Result {
        std::shared_ptr<const std::string> text;  // null: the read failed
        int error = 0;                            // errno of the failed read
    };

    explicit SharedReading(std::string path, const Clock& clock = system_clock(),
                           double max_age = SHARED_READING_MAX_AGE);

    // The reading for `user`, a number from 0 to 31 naming the collector.
    Result take(int user);

    const std::string& path() const { return path_; }

private:
    std::string path_;
    const Clock& clock_;
    double max_age_;
    std::uint32_t had_it_ = 0;  // users that have had the current reading
    double taken_at_ = 0;
    Result current_;
};

// Reads `path` in pieces of `chunk` bytes until `enough(text so far)` is
// true or the file ends, so that the kernel formats no more of a long file
// than needed. Throws like read_text().
template <class Enough>
std::string read_text_until(const std::string& path, std::size_t chunk, Enough&& enough);

// Appends a member to a JSON object without looking for an existing one
// (records are built with distinct names in a fixed order).
inline void append_member(Json& object, std::string key, Json value) {
    if (!object.is_object()) object = Json::object();
    auto& members = object.get_ref<Json::object_t&>();
    static_cast<Json::object_t::Container&>(members).emplace_back(std::move(key), std::move(value));
}

// ---- implementation of the template above -----------------------------------

namespace detail {
// Opens `path` read-only; throws like read_text() on failure.
int open_for_reading(const std::string& path);
// Appends up to `chunk` bytes; returns false at end of file. Throws like
// read_text() on a read error.
bool read_chunk(int fd, const std::string& path, std::size_t chunk, std::string& out);
void close_fd(int fd);
}  // namespace detail

template <class Enough>
std::string read_text_until(const std::string& path, std::size_t chunk, Enough&& enough) {
    int fd = detail::open_for_reading(path);
    std::string text;
    try {
        while (detail::read_chunk(fd, path, chunk, text)) {
            if (enough(std::string_view(text))) break;
        }
    } catch (...) {
        detail::close_fd(fd);
        throw;
    }
    detail::close_fd(fd);
    return text;
}

}  // namespace qv::procfs
