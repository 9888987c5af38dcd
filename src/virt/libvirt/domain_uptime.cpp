/*
 * Works out how long a domain has run from its QEMU process instead of from libvirt.
 * qemu_run_dir() turns the canonical URI into the pid file directory, qemu_process_start_time()
 * goes from the pid file to a process and confirms that it runs the guest, and domain_uptime()
 * subtracts the start from the wall clock. A step that finds nothing ends in an uptime of 0.
 */
#include "virt/libvirt/domain_uptime.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/text.h"
#include "platform/linux/proc_stat.h"
#include "virt/libvirt/domains.h"

namespace qv::virt {

std::string qemu_run_dir(const std::string& canonical_uri) {
    // Only the local QEMU driver: a remote URI names someone else's processes.
    auto query = canonical_uri.find('?');
    std::string base = canonical_uri.substr(0, query);
    if (base == "qemu:///system") return "/run/libvirt/qemu";
    if (base == "qemu:///session") {
        auto runtime = get_env("XDG_RUNTIME_DIR");
        if (runtime && !runtime->empty()) return *runtime + "/libvirt/qemu/run";
    }
    return {};
}

namespace {

constexpr std::size_t MAX_SMALL_FILE = 64 * 1024;

// QEMU takes "-name guest=NAME,..." with commas in NAME doubled.
bool runs_guest(const std::string& cmdline, const std::string& name) {
    std::string escaped;
    for (char c : name) {
        escaped += c;
        if (c == ',') escaped += ',';
    }
    // A guest named "a,b" is looked for as "guest=a,,b".
    std::string want = "guest=" + escaped;
    std::size_t pos = 0;
    while (pos < cmdline.size()) {
        // The kernel separates the arguments in cmdline with NUL bytes; the last may lack one.
        auto end = cmdline.find('\0', pos);
        if (end == std::string::npos) end = cmdline.size();
        std::string_view arg(cmdline.data() + pos, end - pos);
        // The character after the prefix matters: otherwise "vm1" would match "guest=vm10".
        if (arg.substr(0, want.size()) == want && (arg.size() == want.size() || arg[want.size()] == ',')) return true;
        pos = end + 1;
    }
    return false;
}

}  // namespace

std::optional<double> qemu_process_start_time(const std::string& run_dir, const std::string& name,
                                              const std::string& proc_root) {
    // The name becomes part of a path, so one with a slash could lead out of run_dir.
    if (run_dir.empty() || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::nullopt;
    auto pid_text = read_regular_file(run_dir + "/" + name + ".pid", 64);
    if (!pid_text) return std::nullopt;
    auto pid = parse_int64(trim_view(*pid_text));
    if (!pid || *pid <= 0) return std::nullopt;
    std::string proc = proc_root + "/" + std::to_string(*pid);
    auto cmdline = read_regular_file(proc + "/cmdline", MAX_SMALL_FILE);
    if (!cmdline || !runs_guest(*cmdline, name)) return std::nullopt;
    return procfs::process_start_time(proc_root, static_cast<long>(*pid));
}

int64_t domain_uptime(virDomainPtr dom, const std::string& name, const std::string& run_dir, const Clock& clock) {
    try {
        if (domain_state(dom) != VIR_DOMAIN_RUNNING) return 0;
        auto started = qemu_process_start_time(run_dir, name);
        if (!started) return 0;
        auto now = static_cast<int64_t>(std::floor(clock.wall()));
        // Both times are floored first: 100.9 less 40.2 gives 60. A clock set back before the
        // start gives 0.
        return std::max<int64_t>(0, now - static_cast<int64_t>(std::floor(*started)));
    } catch (const std::exception& e) {
        log(fmt::format("Error getting VM uptime: {}", e.what()), LogLevel::error);
        return 0;
    }
}

}  // namespace qv::virt
