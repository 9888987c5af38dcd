/*
 * Turns process state letters into words and recovers process names that were cut short, and
 * registers the process list as a collector.
 */
#include "host/processes.h"

namespace qv {

// Case matters: 'T' is stopped, while 't' is stopped by a tracer.
const char* process_status_word(char state) {
    switch (state) {
        case 'R': return "running";
        case 'S': return "sleeping";
        case 'D': return "disk-sleep";
        case 'T': return "stopped";
        case 't': return "tracing-stop";
        case 'Z': return "zombie";
        case 'X':
        case 'x': return "dead";
        case 'K': return "wake-kill";
        case 'W': return "waking";
        case 'I': return "idle";
        case 'P': return "parked";
        default: return "?";
    }
}

// With comm "gnome-terminal-" (15 bytes) and a first argument
// "/usr/libexec/gnome-terminal-server", the result is "gnome-terminal-server". An empty command
// line leaves comm as it is.
std::string extended_process_name(const std::string& comm, std::string_view data) {
    if (comm.size() < 15 || data.empty()) return comm;
    // Arguments are NUL-separated; programs that rewrite their title often
    // separate them with spaces instead.
    char sep = data.back() == '\0' ? '\0' : ' ';
    if (data.back() == sep) data.remove_suffix(1);
    std::string_view first = data.substr(0, data.find(sep));
    // A rewritten title can end in NUL and still use spaces inside; with no other NUL left, the
    // first space ends the program's path.
    if (sep == '\0' && data.find('\0') == std::string_view::npos && data.find(' ') != std::string_view::npos)
        first = data.substr(0, data.find(' '));
    size_t slash = first.rfind('/');
    std::string_view base = slash == std::string_view::npos ? first : first.substr(slash + 1);
    // Guards against a command line that names something else, such as an interpreter; comm is
    // then kept, though cut.
    if (base.substr(0, comm.size()) == comm) return std::string(base);
    return comm;
}

}  // namespace qv

// --- descriptor ------------------------------------------------------------------
namespace qv::host {
namespace {
constexpr Capability PROCESSES{
    .name = "processes",
    .rank = 90,
    .section = BannerSection::core,
    .hint = "",
    .posix = CapabilityCheck::readable("/proc/self/stat"),
    .windows = CapabilityCheck::always(),
};
}  // namespace

const CollectorDescriptor PROCESSES_COLLECTOR{
    .config_key = "processes",
    .rows = {{"processes", "processes", call<processes>}},
    .gate = &PROCESSES,
};
}  // namespace qv::host
