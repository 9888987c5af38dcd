// The text of a socket address, with the POSIX address functions.
#include "net/target_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qv::net {

std::string address_text(const sockaddr& address) {
    char text[64] = {0};
    if (address.sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return text;
    } else if (address.sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) return text;
    }
    return {};
}

}  // namespace qv::net
