#pragma once
// Mounted file systems of real devices and their usage.
#include "core/collector.h"
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace qv {

namespace host {
// File-system types left out, compared by whole lower-case name.
inline constexpr const char* IGNORED_FS[] = {"squashfs", "cagefs-skeleton", "overlay", "devtmpfs", "tmpfs",
                                             "loop",     "nullfs",          "cdfs",    "udf",      "iso9660"};
// Markers that, found anywhere in the mount options, leave a partition out.
inline constexpr const char* IGNORED_OPTS[] = {"cdrom"};

// How long one mount point's usage may take before it is reported as
// unreadable (an unreachable network file system blocks statvfs).
inline constexpr std::chrono::milliseconds USAGE_TIME_LIMIT{3000};
}  // namespace host

struct MountEntry {
    std::string device;
    std::string mountpoint;
    std::string fstype;
    std::string opts;
};

namespace host::detail {
bool should_ignore(std::optional<std::string_view> fstype, std::optional<std::string_view> opts);
}  // namespace host::detail

struct DiskUsage {
    uint64_t total = 0;
    uint64_t used = 0;
    uint64_t free = 0;
    double percent = 0.0;
};

namespace host::detail {
// The usage of the file system holding `path`: 0, or the errno value of the
// failure. The system's call (statvfs, GetDiskFreeSpaceExW), named in errors
// by DISK_USAGE_CALL.
int read_disk_usage(const std::string& path, DiskUsage& out);
extern const char* const DISK_USAGE_CALL;
}  // namespace host::detail

// What GetVolumeInformationW tells of a Windows volume.
struct WindowsVolumeFlags {
    bool read_only = false;
    bool compressed = false;
};
// The options of a Windows drive: "rw" or "ro" (and ",compressed") when its
// volume could be asked, then the drive type's word ("fixed", "removable",
// "remote", "cdrom", "ramdisk", "unmounted", "unknown") by GetDriveTypeW's
// number.
std::string windows_drive_options(unsigned drive_type, std::optional<WindowsVolumeFlags> volume);

// Reads the usage (host::detail::read_disk_usage) of a list of mount points on a worker thread (kept between
// calls), each read bounded by a time limit. A read that does not return in
// time is abandoned and its mount point is reported as timed out, also on
// later calls while that read is still outstanding, so a hung file system
// holds at most one thread.
class UsageReader {
public:
    // Reads one usage: 0, or the errno value of the failure.
    using StatFn = std::function<int(const char* path, DiskUsage* out)>;
    explicit UsageReader(std::chrono::milliseconds limit = host::USAGE_TIME_LIMIT, StatFn stat_fn = {});
    ~UsageReader();
    UsageReader(const UsageReader&) = delete;
    UsageReader& operator=(const UsageReader&) = delete;

    enum class Outcome { ok, failed, timed_out };
    struct Result {
        Outcome outcome = Outcome::failed;
        DiskUsage usage;
        int error = 0;  // errno of a failed read
    };
    std::vector<Result> read(const std::vector<std::string>& paths);
    // Mount points whose abandoned read has not returned yet.
    size_t outstanding() const;
    std::chrono::milliseconds limit() const { return limit_; }

    // State shared with worker threads (outlives the reader while a read hangs).
    struct Shared;
    struct Worker;

private:
    std::chrono::milliseconds limit_;
    StatFn stat_fn_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Worker> worker_;  // the idle reading thread, kept between calls
};

// The two values from a partition list (ignored types and options left out).
Json partitions_metadata_of(const std::vector<MountEntry>& partitions);
Json partitions_usage_of(const std::vector<MountEntry>& partitions, UsageReader& reader);

Json partitions_metadata();
Json partitions_usage();

namespace host {
extern const CollectorDescriptor PARTITIONS_COLLECTOR;
}  // namespace host

}  // namespace qv
