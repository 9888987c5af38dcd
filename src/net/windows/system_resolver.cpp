// system_resolve on Windows: GetAddrInfoW, which reads the hosts file and
// asks the system's resolver as every other program does.
#include "net/system_resolver.h"

#include <algorithm>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "core/windows/windows_text.h"
#include "net/socket.h"
#include "net/target_policy.h"
#include "net/windows/net_error.h"

namespace qv::net {

// Gives distinct numeric addresses in the order the system returned them. `error` is written only
// when the result is nullopt.
std::optional<std::vector<std::string>> system_resolve(const std::string& host, std::string& error) {
    if (!start_sockets()) {
        error = "Cannot resolve " + host + ": " + detail::net_error_text(::WSAGetLastError());
        return std::nullopt;
    }
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the system from listing an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* res = nullptr;
    const std::wstring name = widen(host);
    int rc = ::GetAddrInfoW(name.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        error = "Cannot resolve " + host + ": " + (rc != 0 ? detail::net_error_text(rc) : std::string("no address"));
        if (res) ::FreeAddrInfoW(res);
        return std::nullopt;
    }
    std::vector<std::string> out;
    // The limit counts addresses kept, so skipped entries and duplicates do not use it up.
    for (ADDRINFOW* ai = res; ai && out.size() < MAX_SYSTEM_ADDRESSES; ai = ai->ai_next) {
        if (!ai->ai_addr || (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)) continue;
        std::string text = address_text(*ai->ai_addr);
        if (text.empty()) continue;
        // A linear search is enough because MAX_SYSTEM_ADDRESSES bounds the list.
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    ::FreeAddrInfoW(res);
    // The lookup can succeed and still yield nothing usable; callers thus never get an empty list
    // as a success.
    if (out.empty()) {
        error = "Cannot resolve " + host + ": no address";
        return std::nullopt;
    }
    return out;
}

}  // namespace qv::net
