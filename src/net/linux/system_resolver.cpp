/*
 * Turns a host name into numeric address texts through getaddrinfo(), without a port. The result
 * is either a non-empty list without repeats, in the resolver's order, or nullopt with `error`
 * set.
 */
#include "net/system_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

namespace qv::net {

std::optional<std::vector<std::string>> system_resolve(const std::string& host, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        error = std::string("Cannot resolve ") + host + ": " + (rc != 0 ? ::gai_strerror(rc) : "no address");
        return std::nullopt;
    }
    std::vector<std::string> out;
    // The limit counts the texts kept, so skipped and repeated entries don't use it up.
    for (addrinfo* ai = res; ai && out.size() < MAX_SYSTEM_ADDRESSES; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        char text[INET6_ADDRSTRLEN] = "";
        const void* addr = ai->ai_family == AF_INET6
                               ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
        if (!::inet_ntop(ai->ai_family, addr, text, sizeof text)) continue;
        if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    ::freeaddrinfo(res);
    // Reached with nothing when every entry was of another family or could not be converted.
    if (out.empty()) {
        error = "Cannot resolve " + host + ": no address";
        return std::nullopt;
    }
    return out;
}

}  // namespace qv::net
