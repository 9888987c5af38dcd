#pragma once
// The process list of Linux: /proc, one pass per process.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "host/processes.h"
#include "platform/linux/proc_stat.h"

namespace qv {

// Maps user ids to account names and remembers each answer. The remembered
// names are dropped when the account file changes (checked by refresh(), once
// per cycle), so renamed or added accounts show up on the next cycle.
class UserNameCache {
public:
    explicit UserNameCache(std::string passwd_path = "/etc/passwd");
    // The account name of `uid`, or the uid as text when the account database
    // has no entry for it.
    const std::string& name(uint32_t uid);
    void refresh();
    size_t size() const { return names_.size(); }

private:
    std::string passwd_path_;
    int64_t stamp_ = -1;
    std::unordered_map<uint32_t, std::string> names_;
};

// Figures of the host that the per-process values are scaled by.
struct ProcessHostFacts {
    double clock_ticks = 100;    // ticks per second of the times in stat
    uint64_t page_size = 4096;   // bytes per page of the rss in stat
    uint64_t total_memory = 0;   // physical memory in bytes
    int cpu_count = 1;           // logical CPUs (cpu_percent is scaled by it)
};
// The running host's figures.
ProcessHostFacts current_host_facts();


// Keeps, per process, the CPU times of the previous cycle, from which
// cpu_percent is computed. A process is recognised by its pid and start time,
// so a reused pid starts afresh.
class ProcessTable {
public:
    explicit ProcessTable(const Clock& clock = system_clock()) : clock_(clock) {}
    // Reads every process under `proc_root`, in pid order.
    Json collect(const std::string& proc_root, const ProcessHostFacts& facts, UserNameCache& users);
    size_t tracked() const { return previous_.size(); }

private:
    struct Previous {
        uint64_t starttime;
        double user;
        double system;
        double timer;
        uint64_t seen;
    };
    const Clock& clock_;
    std::unordered_map<int, Previous> previous_;
    uint64_t generation_ = 0;
    // Kept from cycle to cycle, so that a cycle allocates only its records:
    // the pids listed and the read buffers (their size is their capacity).
    std::vector<int> pids_;
    std::vector<char> stat_storage_, cmdline_storage_;
};

}  // namespace qv
