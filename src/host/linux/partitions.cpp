// Partitions on Linux: the mounts table, /proc/filesystems, statvfs.
// The tables are read again when the kernel marks a change of the mount table.
#include "host/linux/partitions.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/debug.h"
#include "core/fs.h"
#include "core/text.h"

namespace qv {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Undoes the kernel's escaping of mount table fields: a backslash followed by
// three octal digits stands for that byte (\040 space, \011 tab, \012
// newline, \134 backslash).
std::string unescape_mount_field(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && s.size() - i >= 4 && is_octal(s[i + 1]) && is_octal(s[i + 2]) && is_octal(s[i + 3])) {
            int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
            if (v < 256) {
                out.push_back(static_cast<char>(v));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::string read_or_throw(const std::string& path) {
    int err = 0;
    auto text = read_file(path, &err);
    if (!text) throw std::system_error(err, std::generic_category(), "cannot read " + path);
    return *text;
}

std::optional<std::string> first_line_field(const std::string& text, std::string_view key) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
        if (line.substr(0, key.size()) == key) return std::string(line.substr(key.size()));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

}  // namespace

std::vector<MountEntry> parse_mounts(std::string_view text) {
    std::vector<MountEntry> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        std::string_view fields[4];
        size_t n = 0;
        size_t i = 0;
        while (n < 4) {
            while (i < line.size() && is_blank(line[i])) ++i;
            if (i >= line.size()) break;
            if (n == 0 && line[i] == '#') break;
            size_t j = i;
            while (j < line.size() && !is_blank(line[j])) ++j;
            fields[n++] = line.substr(i, j - i);
            i = j;
        }
        if (n < 3) continue;
        out.push_back(MountEntry{unescape_mount_field(fields[0]), unescape_mount_field(fields[1]),
                                 unescape_mount_field(fields[2]), unescape_mount_field(fields[3])});
    }
    return out;
}

std::set<std::string> parse_filesystems(std::string_view text) {
    std::set<std::string> types;
    for_each_line(text, [&](std::string_view line) {
        line = trim_view(line);
        if (line.empty()) return;
        if (line.substr(0, 5) == "nodev") {
            // Of the device-less types only zfs holds real disks.
            if (trim_view(line.substr(5)) == "zfs") types.insert("zfs");
            return;
        }
        types.emplace(line);
    });
    return types;
}

std::optional<std::string> find_root_device() {
    struct stat st {};
    if (::stat("/", &st) != 0) return std::nullopt;
    const unsigned maj = major(st.st_dev), min = minor(st.st_dev);
    std::optional<std::string> path;
    if (auto text = read_file("/proc/partitions")) {
        size_t pos = 0, line_no = 0;
        while (pos < text->size() && !path) {
            size_t nl = text->find('\n', pos);
            std::string line = text->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? text->size() : nl + 1;
            if (line_no++ < 2) continue;
            unsigned a = 0, b = 0;
            unsigned long long blocks = 0;
            char name[256] = {0};
            if (std::sscanf(line.c_str(), "%u %u %llu %255s", &a, &b, &blocks, name) == 4 && a == maj && b == min &&
                name[0])
                path = std::string("/dev/") + name;
        }
    }
    if (!path) {
        if (auto text = read_file("/sys/dev/block/" + std::to_string(maj) + ":" + std::to_string(min) + "/uevent")) {
            if (auto name = first_line_field(*text, "DEVNAME="); name && !name->empty()) path = "/dev/" + *name;
        }
    }
    if (path && ::access(path->c_str(), F_OK) == 0) return path;
    return std::nullopt;
}

std::vector<MountEntry> physical_partitions(const PartitionSources& sources) {
    const auto types = parse_filesystems(read_or_throw(sources.filesystems_path));
    auto mounts = parse_mounts(read_or_throw(sources.mounts_path));
    std::vector<MountEntry> out;
    std::optional<std::optional<std::string>> root;  // looked up once, when needed
    for (auto& m : mounts) {
        if (m.device == "none") m.device.clear();
        if (m.device == "/dev/root" || m.device == "rootfs") {
            if (!root) root = sources.root_device ? sources.root_device() : find_root_device();
            if (*root) m.device = **root;
        }
        if (m.device.empty() || !types.count(m.fstype)) continue;
        out.push_back(std::move(m));
    }
    return out;
}

PartitionTable::PartitionTable(PartitionSources sources) : sources_(std::move(sources)) {}

PartitionTable::~PartitionTable() {
    if (watch_fd_ >= 0) ::close(watch_fd_);
}

bool PartitionTable::watching() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return watch_fd_ >= 0;
}

uint64_t PartitionTable::reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
}

std::shared_ptr<const std::vector<MountEntry>> PartitionTable::partitions() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_ && watch_fd_ >= 0) {
        // The mark of a change is taken by this poll: a change after it marks
        // the file again, and the next call reads once more.
        pollfd p{watch_fd_, POLLPRI, 0};
        int n;
        do n = ::poll(&p, 1, 0);
        while (n < 0 && errno == EINTR);
        if (n == 0 || (n > 0 && !(p.revents & (POLLPRI | POLLERR | POLLNVAL)))) return current_;
    }
    if (watch_fd_ < 0) {
        // Opened before the tables are read, so that no change between the
        // read and the first poll goes unnoticed. Only a file of /proc that
        // answers poll itself (a mounts table is never writable; files
        // without change events are reported writable, as every plain file
        // is) is kept.
        const int fd = ::open(sources_.mounts_path.c_str(), O_RDONLY | O_CLOEXEC);
        struct statfs fs {};
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (fd >= 0 && ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC && ::poll(&p, 1, 0) > 0 &&
            !(p.revents & POLLOUT)) {
            watch_fd_ = fd;
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    current_.reset();
    ++reads_;
    current_ = std::make_shared<const std::vector<MountEntry>>(physical_partitions(sources_));
    return current_;
}

DiskUsage disk_usage_from(const struct statvfs& st) {
    DiskUsage u;
    const uint64_t frsize = st.f_frsize;
    u.total = static_cast<uint64_t>(st.f_blocks) * frsize;
    const uint64_t avail_to_root = static_cast<uint64_t>(st.f_bfree) * frsize;
    const uint64_t avail_to_user = static_cast<uint64_t>(st.f_bavail) * frsize;
    // Some FUSE and network file systems report more free blocks than
    // blocks; their usage is then nothing, not a wrapped-around count.
    u.used = avail_to_root > u.total ? 0 : u.total - avail_to_root;
    u.free = avail_to_user;
    const uint64_t total_user = u.used + avail_to_user;
    u.percent = total_user == 0 ? 0.0 : round1(static_cast<double>(u.used) / static_cast<double>(total_user) * 100);
    return u;
}

const char* const host::detail::DISK_USAGE_CALL = "statvfs";

int host::detail::read_disk_usage(const std::string& path, DiskUsage& out) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return errno;
    out = disk_usage_from(st);
    return 0;
}

Json partitions_metadata_from(const PartitionSources& sources) {
    return partitions_metadata_of(physical_partitions(sources));
}

Json partitions_usage_from(const PartitionSources& sources, UsageReader& reader) {
    return partitions_usage_of(physical_partitions(sources), reader);
}

namespace {

// The running host's partitions, shared by both collectors.
PartitionTable& host_partitions() {
    static PartitionTable table;
    return table;
}

}  // namespace

Json partitions_metadata() { return partitions_metadata_of(*host_partitions().partitions()); }

Json partitions_usage() {
    static UsageReader reader;
    return partitions_usage_of(*host_partitions().partitions(), reader);
}

}  // namespace qv
