#pragma once
// The partitions of Linux: the mounts table of /proc, the device-backed
// file-system types of /proc/filesystems, and statvfs.
#include <sys/statvfs.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "host/partitions.h"

namespace qv {

// Parses a mounts table (/proc/self/mounts, fstab syntax): white-space
// separated fields with octal escapes (\040 for a space, ...) decoded.
// Blank lines, comments and lines of fewer than three fields are skipped.
std::vector<MountEntry> parse_mounts(std::string_view text);

// The device-backed file-system types of /proc/filesystems (lines without
// "nodev"), plus zfs.
std::set<std::string> parse_filesystems(std::string_view text);

// Where the partition list comes from; tests point these at fixtures.
struct PartitionSources {
    std::string mounts_path = "/proc/self/mounts";
    std::string filesystems_path = "/proc/filesystems";
    // Resolves the "/dev/root" and "rootfs" aliases of the root file system.
    std::function<std::optional<std::string>()> root_device;
};

// The mounted partitions of physical devices: a device is named ("none"
// counts as no device) and the file-system type is device-backed.
std::vector<MountEntry> physical_partitions(const PartitionSources& sources);

// The device of the root file system, found by its device number in
// /proc/partitions or /sys/dev/block.
std::optional<std::string> find_root_device();

// The physical partitions of a mounts table, kept between calls. The kernel
// marks an open mounts file of /proc when the mount table changes (poll()
// reports POLLPRI and POLLERR once per change): where the mounts table is such
// a file, both tables are read again only after that mark, and
// /proc/filesystems with it (a new file-system type comes with a mount). A
// mounts table elsewhere (a captured file, a test's fake root) cannot signal:
// both tables are then read on every call. The table watched is that of the
// mount namespace of the first call.
class PartitionTable {
public:
    explicit PartitionTable(PartitionSources sources = {});
    ~PartitionTable();
    PartitionTable(const PartitionTable&) = delete;
    PartitionTable& operator=(const PartitionTable&) = delete;

    // physical_partitions(sources) as of now; throws as it does, and then
    // reads again on the next call.
    std::shared_ptr<const std::vector<MountEntry>> partitions();
    // Whether changes are signalled (after the first call).
    bool watching() const;
    // How many times the tables were read.
    uint64_t reads() const;

private:
    mutable std::mutex mutex_;
    PartitionSources sources_;
    int watch_fd_ = -1;
    std::shared_ptr<const std::vector<MountEntry>> current_;
    uint64_t reads_ = 0;
};

// total and used count every block; free and percent are what unprivileged
// users may still use (the root reserve is left out).
DiskUsage disk_usage_from(const struct statvfs& st);

// The two values of the partitions collector from a mounts table.
Json partitions_metadata_from(const PartitionSources& sources);
Json partitions_usage_from(const PartitionSources& sources, UsageReader& reader);

}  // namespace qv
