/*
 * Talks to the service manager: sends a state string as one datagram to the socket named in
 * NOTIFY_SOCKET, and derives the watchdog beat from WATCHDOG_USEC. When those variables are unset
 * or empty, the results are false and 0.
 */
#include "core/systemd_notify.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qv {

bool sd_notify(const std::string& state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path) return false;
    size_t len = std::strlen(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if ((path[0] != '/' && path[0] != '@') || len >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path, len);
    if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Counts exactly the bytes of the name: in the abstract namespace trailing zeros would become
    // part of it.
    socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), alen);
    ::close(fd);
    return n == static_cast<ssize_t>(state.size());
}

double watchdog_beat_seconds() {
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (!usec || !*usec) return 0;
    const char* pid = std::getenv("WATCHDOG_PID");
    // The variables can be inherited; a WATCHDOG_PID naming another process means the watchdog is
    // not meant for this one.
    if (pid && *pid && std::strtoll(pid, nullptr, 10) != static_cast<long long>(::getpid())) return 0;
    char* end = nullptr;
    // The division by 2e6 below converts to seconds and halves the interval in one step: 30000000
    // gives a beat of 15 s.
    unsigned long long us = std::strtoull(usec, &end, 10);
    if (*end != '\0' || us == 0) return 0;
    // At least every 10 ms, at most every day: a nonsense value neither spins
    // nor overflows the waits.
    return std::clamp(static_cast<double>(us) / 2e6, 0.01, 86400.0);
}

}  // namespace qv
