// What the agent takes from a POSIX system: its signals (SIGTERM and SIGINT
// end it, SIGHUP asks for a capability refresh), the uname fields and the
// boot time.
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <sys/utsname.h>
#include <thread>

#include "agent/agent.h"
#include "core/clock.h"
#include "core/debug.h"
#include "platform/linux/proc_stat.h"

namespace qv {
namespace {

// Signals are blocked in every thread and taken by one watcher thread with
// sigwaitinfo, so no work happens in signal context: the watcher sets the
// flags and writes the SIGHUP line as soon as the signal arrives.
void signal_watcher(sigset_t set) {
    for (;;) {
        siginfo_t info{};
        int sig = ::sigwaitinfo(&set, &info);
        if (sig < 0) continue;
        if (sig == SIGHUP) {
            refresh_permissions_event.set();
            log("Received SIGHUP - will refresh capabilities", LogLevel::info);
        } else {
            request_exit();
        }
    }
}

}  // namespace

void install_signal_handling() {
    static std::once_flag once;
    std::call_once(once, [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        // Threads started later inherit the mask, so only the watcher takes them.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // A peer that closes a TLS connection mid-write must cost one failed
        // attempt, not the process (the TLS library writes without
        // MSG_NOSIGNAL). Children start with the default disposition again.
        ::signal(SIGPIPE, SIG_IGN);
        std::thread(signal_watcher, set).detach();
    });
}

Json platform_uname() {
    struct utsname u {};
    Json j = Json::object();
    if (::uname(&u) != 0) {
        for (const char* k : {"system", "node", "release", "version", "machine", "processor"}) j[k] = "";
        return j;
    }
    j["system"] = u.sysname;
    j["node"] = u.nodename;
    j["release"] = u.release;
    j["version"] = u.version;
    j["machine"] = u.machine;
    // The kernel names no processor type apart from the hardware type.
    j["processor"] = u.machine;
    return j;
}

double boot_time() {
    if (auto btime = procfs::boot_time()) return static_cast<double>(*btime);
    return system_clock().wall() - system_clock().boottime();
}

}  // namespace qv
