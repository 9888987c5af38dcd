#pragma once
// Small helpers for reading the kernel's text files under /proc and /sys.
// Shared by the host statistics readers; every reader takes its root
// directory as a parameter so that tests can point it at captured files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/clock.h"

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

// `s` without white space (space, tab, newline, CR, FF, VT) at both ends.
std::string_view trim(std::string_view s);

// Fields of `s` separated by runs of white space; no empty fields. The
// views point into `s`. The second form reuses `out` (cleared first).
std::vector<std::string_view> split_ws(std::string_view s);
void split_ws(std::string_view s, std::vector<std::string_view>& out);

// Calls f(line) for every line of `text`, without its '\n'. A last line
// without '\n' is passed too; an empty text gives no call.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        if (nl == std::string_view::npos) {
            f(text);
            return;
        }
        f(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
}

// Whole-text number parsing: an optional sign ('+', or '-' for the signed
// and floating forms) followed by the number, nothing else (no white space).
// nullopt when the text is not such a number or does not fit.
std::optional<std::int64_t> parse_int64(std::string_view s);
std::optional<std::uint64_t> parse_uint64(std::string_view s);
// Decimal or exponent notation; only finite values.
std::optional<double> parse_double(std::string_view s);

// `x` rounded to `digits` decimal places the way the statistics records
// round their percentages: to the nearest, ties to even, decided on the
// exact binary value (Python's round(x, digits)). 0 <= digits <= 15.
double round_decimal(double x, int digits);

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

// Seconds for which a reading may be handed from one collector to the other
// of a pair that runs back to back in the same cycle.
inline constexpr double SHARED_READING_MAX_AGE = 0.5;

// One file read on behalf of two collectors that run one right after the
// other in a cycle (memory and swap, the two CPU collectors, the two
// file-handle figures), so that the file is read once per cycle: the
// reading taken by one user is handed to the other user once, if it is not
// older than `max_age` on the monotonic clock; every other call reads the
// file anew. Not thread-safe: the owner serialises calls.
class SharedReading {
public:
    struct Result {
        std::optional<std::string> text;  // nullopt: the read failed
        int error = 0;                    // errno of the failed read
    };

    explicit SharedReading(std::string path, const Clock& clock = system_clock(),
                           double max_age = SHARED_READING_MAX_AGE);

    // The reading for `user` (any small integer naming the collector).
    Result take(int user);

    const std::string& path() const { return path_; }

private:
    std::string path_;
    const Clock& clock_;
    double max_age_;
    bool pending_ = false;
    int pending_user_ = 0;
    double taken_at_ = 0;
    Result pending_result_;
};

}  // namespace qv::procfs
