// /proc/stat and /proc/PID/stat: the CPU times and a process's stat line.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "host/cpu.h"
#include "platform/linux/proc_stat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        (void)qv::parse_cpu_times(text, 100);
    } catch (const std::runtime_error&) {
        // A malformed table is reported this way.
    }
    qv::procfs::ProcStat stat{};
    (void)qv::procfs::parse_proc_stat(text, stat);
    return 0;
}
