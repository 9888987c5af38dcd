// The file-handle figures of Linux: /proc/sys/fs/file-nr.
#include "host/files.h"

#include <stdexcept>
#include <system_error>

#include "core/env.h"

namespace qv {

FileHandleStats::FileHandleStats(std::string proc_root, const Clock& clock)
    : file_nr_(proc_root + "/sys/fs/file-nr", clock) {}

std::vector<std::int64_t> FileHandleStats::stats(int user) {
    if constexpr (OS_FAMILY != "linux") return {0, 0, 0};
    std::lock_guard lock(mutex_);
    auto r = file_nr_.take(user);
    if (!r.text) {
        if (r.error == ENOENT || r.error == ENOTDIR) return {0, 0, 0};
        throw std::system_error(r.error, std::generic_category(), file_nr_.path());
    }
    return parse_file_nr(*r.text, file_nr_.path());
}

Json FileHandleStats::used() { return stats(USED).at(0); }

Json FileHandleStats::limit() {
    auto values = stats(LIMIT);
    if (values.size() < 3)
        throw std::runtime_error(file_nr_.path() + ": " + std::to_string(values.size()) + " numbers, expected 3");
    return values[2];
}

FileHandleStats& process_file_handle_stats() {
    static FileHandleStats stats;
    return stats;
}

std::vector<std::int64_t> file_handles_stats() { return process_file_handle_stats().stats(); }

Json file_handles_used() { return process_file_handle_stats().used(); }

Json file_handles_limit() { return process_file_handle_stats().limit(); }

}  // namespace qv
