// Memory and swap on Windows: GlobalMemoryStatusEx for physical memory,
// GetPerformanceInfo for the commit figures that hold the page files.
#include "host/memory.h"

#include <windows.h>
#include <psapi.h>

#include <system_error>

#include "core/windows/win32_error.h"

namespace qv {
namespace {

[[noreturn]] void fail(const char* call) {
    throw std::system_error(errno_from_win32(::GetLastError()), std::generic_category(), call);
}

WindowsMemoryFigures read_figures() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) fail("GlobalMemoryStatusEx");
    WindowsMemoryFigures f;
    f.total_phys = static_cast<std::int64_t>(status.ullTotalPhys);
    f.avail_phys = static_cast<std::int64_t>(status.ullAvailPhys);
    // The memory status has commit figures too (the page file total and
    // what of it is still free), used where the performance information
    // cannot be had.
    f.commit_limit = static_cast<std::int64_t>(status.ullTotalPageFile);
    f.commit_total = static_cast<std::int64_t>(status.ullTotalPageFile - status.ullAvailPageFile);
    return f;
}

// The swap figures: all four from one GetPerformanceInfo call, in its pages,
// so that the physical part and the commit limit agree to the page (a host
// without page file has exactly no swap).
WindowsMemoryFigures read_commit_figures() {
    PERFORMANCE_INFORMATION perf{};
    perf.cb = sizeof perf;
    if (!::K32GetPerformanceInfo(&perf, sizeof perf)) return read_figures();
    const auto page = static_cast<std::int64_t>(perf.PageSize);
    WindowsMemoryFigures f;
    f.total_phys = static_cast<std::int64_t>(perf.PhysicalTotal) * page;
    f.avail_phys = static_cast<std::int64_t>(perf.PhysicalAvailable) * page;
    f.commit_limit = static_cast<std::int64_t>(perf.CommitLimit) * page;
    f.commit_total = static_cast<std::int64_t>(perf.CommitTotal) * page;
    return f;
}

}  // namespace

Json memory() { return memory_record(virtual_memory_from(read_figures())); }

Json swap() { return to_json(swap_memory_from(read_commit_figures())); }

}  // namespace qv
