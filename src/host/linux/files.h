#pragma once
// The file-handle figures of Linux: allocated and maximum, from
// /proc/sys/fs/file-nr.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "host/files.h"
#include "platform/linux/procfs.h"

namespace qv {

// Collectors of the agent loop (sample keys `file_handles_used`,
// `file_handles_limit`).
Json file_handles_used();
Json file_handles_limit();

// Allocated handles, allocated but unused handles, maximum; 0, 0, 0 without
// /proc/sys/fs/file-nr.
std::vector<std::int64_t> file_handles_stats();

// The numbers of a file-nr text: trimmed, split at each tab, every piece an
// integer. Throws std::runtime_error naming `path` otherwise.
std::vector<std::int64_t> parse_file_nr(std::string_view text, const std::string& path);

// file_handles_stats with its inputs: the used and limit collectors share
// one read of file-nr per cycle.
class FileHandleStats {
public:
    enum User : int { USED = 1, LIMIT = 2 };

    explicit FileHandleStats(std::string proc_root = procfs::PROC_ROOT, const Clock& clock = system_clock());

    std::vector<std::int64_t> stats(int user = 0);
    Json used();
    Json limit();

private:
    std::mutex mutex_;
    procfs::SharedReading file_nr_;
};

FileHandleStats& process_file_handle_stats();

}  // namespace qv
