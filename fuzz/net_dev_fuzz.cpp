// /proc/net/dev, and the socket tables of /proc/net/tcp and friends. A
// malformed table is reported by an exception derived from std::exception;
// anything else (a crash, another exception, a hang) is a finding.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "host/linux/netlink_diag.h"
#include "host/network.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        (void)qv::parse_net_dev(text);
    } catch (const std::exception&) {
    }
    for (auto kind : {qv::SocketKind::tcp4, qv::SocketKind::tcp6, qv::SocketKind::udp4, qv::SocketKind::udp6}) {
        try {
            (void)qv::parse_proc_net(text, kind);
        } catch (const std::exception&) {
        }
    }
    for (int family : {2, 10}) (void)qv::decode_proc_net_address(text.substr(0, 64), family);
    return 0;
}
