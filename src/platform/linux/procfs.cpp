/*
 * Reads kernel text files and directories, with variants that differ in how failure reaches the
 * caller: as an exception, an empty optional or an empty list. Sensor discovery builds on the
 * sorted directory listing. SharedReading keeps one file's last result, and a bit mask of who has
 * had it, so that collectors running close together share a read. The detail functions give the
 * header's chunked reader its descriptor handling.
 */
#include "platform/linux/procfs.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/fs.h"

namespace qv::procfs {
namespace {

[[noreturn]] void throw_read_error(const std::string& path, int err) {
    throw std::system_error(err, std::generic_category(), path);
}

}  // namespace

std::string read_text(const std::string& path) {
    int err = 0;
    auto text = qv::read_file(path, &err);
    if (!text) throw_read_error(path, err);
    return std::move(*text);
}

std::optional<std::string> read_text_if_exists(const std::string& path) {
    int err = 0;
    auto text = qv::read_file(path, &err);
    if (text) return text;
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    throw_read_error(path, err);
}

std::optional<std::string> read_text_or_none(const std::string& path) {
    return qv::read_file(path, nullptr);
}

std::vector<std::string> list_dir(const std::string& path) {
    auto names = qv::list_dir(path);
    if (!names) return {};
    std::sort(names->begin(), names->end());
    return std::move(*names);
}

std::vector<std::string> hwmon_devices(const std::string& sys_root) {
    std::vector<std::string> dirs;
    const std::string class_dir = sys_root + "/class/hwmon";
    for (auto& device : list_dir(class_dir))
        if (device.compare(0, 5, "hwmon") == 0) dirs.push_back(class_dir + "/" + device);
    return dirs;
}

std::vector<std::string> hwmon_sensor_stems(const std::vector<std::string>& device_dirs, std::string_view prefix,
                                            bool in_device_dir) {
    std::vector<std::string> stems;
    for (const auto& device : device_dirs) {
        const std::string dir = in_device_dir ? device + "/device" : device;
        for (const auto& file : list_dir(dir)) {
            // At least one character must follow the prefix, so a file named exactly like the
            // prefix is skipped.
            if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0) continue;
            if (file.find('_', prefix.size()) == std::string::npos) continue;
            // For prefix "temp", both "temp1_input" and "temp1_max" give the stem "temp1".
            stems.push_back(dir + "/" + file.substr(0, file.find('_')));
        }
    }
    std::sort(stems.begin(), stems.end());
    // unique() drops only adjacent repeats, so the sort must come first.
    stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
    return stems;
}

std::vector<std::string> hwmon_sensor_stems(const std::string& sys_root, std::string_view prefix,
                                            bool in_device_dir) {
    return hwmon_sensor_stems(hwmon_devices(sys_root), prefix, in_device_dir);
}

SharedReading::SharedReading(std::string path, const Clock& clock, double max_age)
    : path_(std::move(path)), clock_(clock), max_age_(max_age) {}

SharedReading::Result SharedReading::take(int user) {
    // Masking keeps the shift within 32 bits; user 32 would share the bit of user 0.
    const std::uint32_t bit = 1u << (static_cast<unsigned>(user) & 31u);
    const double now = clock_.monotonic();
    const double age = now - taken_at_;
    // User 0 reads at 10.0 and the mask becomes 1. User 1 asks at 10.2, gets the same text and the
    // mask becomes 3. User 0 asks again at 10.3, finds its bit set and reads afresh, which resets
    // the mask to 1. A zero mask means nothing has been read yet.
    if (had_it_ != 0 && !(had_it_ & bit) && age >= 0 && age <= max_age_) {
        had_it_ |= bit;
        return current_;
    }
    Result result;
    int err = 0;
    auto text = qv::read_file(path_, &err);
    if (text) result.text = std::make_shared<const std::string>(std::move(*text));
    else result.error = err;
    // A failed read is kept too, so the next user gets the same errno without another attempt.
    current_ = result;
    had_it_ = bit;
    taken_at_ = now;
    return result;
}

namespace detail {

int open_for_reading(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_read_error(path, errno);
    return fd;
}

bool read_chunk(int fd, const std::string& path, std::size_t chunk, std::string& out) {
    const std::size_t old = out.size();
    out.resize(old + chunk);
    for (;;) {
        ssize_t n = ::read(fd, out.data() + old, chunk);
        if (n >= 0) {
            // A read may return less than `chunk`, so the buffer is cut back to the bytes
            // received; at end of file that restores the old size.
            out.resize(old + static_cast<std::size_t>(n));
            return n > 0;
        }
        // A signal interrupted the read before data arrived, so it is retried.
        if (errno == EINTR) continue;
        out.resize(old);
        throw_read_error(path, errno);
    }
}

void close_fd(int fd) { ::close(fd); }

}  // namespace detail

}  // namespace qv::procfs
