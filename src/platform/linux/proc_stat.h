#pragma once
// The kernel's process and boot figures under /proc: the per-process stat
// line and the boot time. Every reader takes the /proc directory as a
// parameter so that tests can point it at captured files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/procfs.h"

namespace qv::procfs {

// One parsed /proc/<pid>/stat line (times in clock ticks, rss in pages).
struct ProcStat {
    std::string comm;
    char state = '?';
    int64_t ppid = 0;
    uint64_t flags = 0;
    uint64_t utime = 0, stime = 0, cutime = 0, cstime = 0;
    int64_t num_threads = 0;
    uint64_t starttime = 0;  // ticks after boot
    int64_t rss_pages = 0;
    uint64_t blkio_ticks = 0;
};

// Parses a stat line; false when it is malformed (fewer than the 24 fields
// up to rss, or a number field that is not a plain decimal number). The name
// is the text between the first "(" and the last ")", so names holding spaces
// or parentheses are kept whole.
bool parse_proc_stat(std::string_view text, ProcStat& out);

// {proc_root}/{pid}/stat parsed; nullopt when the process is gone, the file
// cannot be read or the line is malformed.
std::optional<ProcStat> read_proc_stat(const std::string& proc_root, long pid);

// The boot time, in whole seconds since the epoch: the "btime" line of
// {proc_root}/stat. nullopt when the file cannot be read or has no such line
// holding a plain number.
std::optional<long long> boot_time(const std::string& proc_root = PROC_ROOT);

// Clock ticks per second of the times in the stat files (sysconf), nullopt
// when the system does not say.
std::optional<long> clock_ticks();

// When the process `pid` started, in seconds since the epoch: its start time
// in ticks after boot plus the boot time. nullopt when either is missing.
std::optional<double> process_start_time(const std::string& proc_root, long pid);

}  // namespace qv::procfs
