// The file-handle figures of Linux: /proc/sys/fs/file-nr.
#include "host/linux/files.h"

#include <stdexcept>
#include <system_error>

#include "core/env.h"
#include "core/text.h"

namespace qv {

// Reads the kernel's file-handle counters and serves the first as used and the third as the limit.
// The text passes from a shared reading through the tab-splitting parser into stats(), which the
// collectors call under separate user numbers. A missing file yields zeros, while other read
// errors and malformed text throw. The descriptors at the end bind these functions to sample keys.
std::vector<std::int64_t> parse_file_nr(std::string_view text, const std::string& path) {
    std::vector<std::int64_t> values;
    std::string_view rest = trim_view(text);
    for (;;) {
        auto tab = rest.find('\t');
        std::string_view piece = trim_view(rest.substr(0, tab));
        auto v = parse_int64(piece);
        if (!v)
            throw std::runtime_error(path + ": '" + std::string(piece.substr(0, 40)) + "' is not an integer");
        values.push_back(*v);
        if (tab == std::string_view::npos) break;
        rest.remove_prefix(tab + 1);
    }
    return values;
}

FileHandleStats::FileHandleStats(std::string proc_root, const Clock& clock)
    : file_nr_(proc_root + "/sys/fs/file-nr", clock) {}

std::vector<std::int64_t> FileHandleStats::stats(int user) {
    if constexpr (OS_FAMILY != "linux") return {0, 0, 0};
    std::lock_guard lock(mutex_);
    auto r = file_nr_.take(user);
    if (!r.text) {
        // The three zeros also satisfy the size check in limit(), so both collectors report 0 here
        // instead of failing. Another error, such as EACCES, is thrown.
        if (r.error == ENOENT || r.error == ENOTDIR) return {0, 0, 0};
        throw std::system_error(r.error, std::generic_category(), file_nr_.path());
    }
    return parse_file_nr(*r.text, file_nr_.path());
}

// Index 0 is there whenever stats() returns, because the parser either stores at least one number
// or throws.
Json FileHandleStats::used() { return stats(USED).at(0); }

Json FileHandleStats::limit() {
    auto values = stats(LIMIT);
    // The parser accepts however many numbers it finds, so the count is checked before the third
    // is used. With "1024\t0\t65536" the limit is 65536, while "1024\t0" throws.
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

// --- descriptors -----------------------------------------------------------------
namespace qv::host {

// Collected by the loop in every cycle, not gated by their capability.
const CollectorDescriptor FILE_HANDLES_COLLECTOR{
    .config_key = "",
    .rows = {{"file_handles_used", "file_handles_used", call<file_handles_used>},
             {"file_handles_limit", "file_handles_limit", call<file_handles_limit>}},
    .reports = {&detail::FILE_HANDLES},
    .systems = Systems::posix,
};

// Reports into the same FILE_HANDLES entry as the collector above, but for Windows, so its row
// here holds only a placeholder.
const CollectorDescriptor HANDLE_COUNT_COLLECTOR{
    .config_key = "",
    .rows = {{"handle_count", "handle_count", detail::not_on_this_system}},
    .reports = {&detail::FILE_HANDLES},
    .systems = Systems::windows,
};

}  // namespace qv::host
