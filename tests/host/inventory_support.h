#pragma once
// Helpers for the inventory collector tests (processes, interfaces,
// partitions, ports): temporary trees, sockets, and running a check as an
// unprivileged user. Their fixtures are under tests/fixtures/host/inventory/.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace qv::test {

// Binds an IPv4 or IPv6 (v6-only) socket of `type` to addr:port (0: any free
// port) and, for a stream socket, listens. Returns the descriptor, or -1
// with nothing left open.
inline int bind_socket(int family, int type, const char* addr, int port, int backlog = 8) {
    int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, addr, &a->sin_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, addr, &a->sin6_addr);
        len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (type == SOCK_STREAM && ::listen(fd, backlog) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace qv::test
