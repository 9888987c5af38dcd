// Listening ports on Windows: the TCP listeners and UDP endpoints of
// GetExtendedTcpTable / GetExtendedUdpTable (the tables with owning
// processes), both families. Windows has neither of Linux's settings files:
// the ephemeral range is the default and dual stack counts as enabled.
#include "host/ports.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <memory>
#include <system_error>
#include <vector>

#include "core/windows/win32_error.h"

namespace qv {
namespace {

// The table of one kind, grown until it fits. Empty when the family is not
// there (no IPv6 stack).
std::unique_ptr<unsigned char[]> read_table(bool tcp, ULONG family, const char* call) {
    DWORD size = 16 * 1024;
    // A call that finds the buffer too small stores the size it needs in size. The 4096 bytes
    // added below make room for sockets opened before the next try: a need of 20000 bytes leads to
    // a buffer of 24096.
    for (int attempt = 0; attempt < 6; ++attempt) {
        auto buffer = std::make_unique<unsigned char[]>(size);
        DWORD rc = tcp ? ::GetExtendedTcpTable(buffer.get(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0)
                       : ::GetExtendedUdpTable(buffer.get(), &size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
        if (rc == NO_ERROR) return buffer;
        if (rc == ERROR_INSUFFICIENT_BUFFER) {
            size += 4096;
            continue;
        }
        // The caller takes null as a family without sockets and goes on with the next table.
        if (rc == ERROR_NOT_SUPPORTED || rc == ERROR_INVALID_PARAMETER) return nullptr;
        throw std::system_error(errno_from_win32(rc), std::generic_category(),
                                std::string(call) + ": " + win32_error_text(rc));
    }
    // Reached when the table has outgrown the buffer in all six tries.
    throw std::system_error(ENOBUFS, std::generic_category(), call);
}

// The address must be in network byte order, as the tables store it. The result is empty if it
// cannot be converted; the buffer fits the longest IPv6 text.
std::string address_text(int family, const void* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(family, const_cast<void*>(address), text, sizeof text)) return {};
    return text;
}

SocketRecord record(int family, int type, std::string address, DWORD port, int state) {
    SocketRecord r;
    r.family = family;
    r.type = type;
    r.address = std::move(address);
    // The port sits in the low 16 bits in network byte order: port 80 reads as 0x5000 on a
    // little-endian machine, and ntohs turns it into 0x0050.
    r.port = ::ntohs(static_cast<u_short>(port));
    r.state = state;
    return r;
}

}  // namespace

// The path argument is ignored, as there is no settings file to read.
std::pair<int, int> get_ephemeral_port_range(const std::string&) { return host::DEFAULT_EPHEMERAL_RANGE; }

bool check_ipv6_dual_stack(const std::string&) { return true; }

// Appends TCP over IPv4 and IPv6, then UDP over IPv4 and IPv6. A family that is not there adds
// nothing, but any other error throws and the whole list is lost.
std::vector<SocketRecord> host::detail::enumerate_connections(const SocketSources&) {
    std::vector<SocketRecord> out;
    if (auto t = read_table(true, AF_INET, "GetExtendedTcpTable")) {
        // Points into the buffer owned by t, so it is valid only inside this block.
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(t.get());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            // Compared with the Windows state number; the record gets the host's own
            // TCP_STATE_LISTEN, so its users need not know the Windows numbering.
            if (row.dwState != MIB_TCP_STATE_LISTEN) continue;
            out.push_back(record(AF_INET, SOCK_STREAM, address_text(AF_INET, &row.dwLocalAddr), row.dwLocalPort,
                                 host::TCP_STATE_LISTEN));
        }
    }
    if (auto t = read_table(true, AF_INET6, "GetExtendedTcpTable")) {
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(t.get());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            if (row.dwState != MIB_TCP_STATE_LISTEN) continue;
            // ucLocalAddr is a byte array and already decays to a pointer, unlike the IPv4
            // address, whose location is passed with &.
            out.push_back(record(AF_INET6, SOCK_STREAM, address_text(AF_INET6, row.ucLocalAddr), row.dwLocalPort,
                                 host::TCP_STATE_LISTEN));
        }
    }
    if (auto t = read_table(false, AF_INET, "GetExtendedUdpTable")) {
        const auto* table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(t.get());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            // UDP has no listening state, so every endpoint is listed, with -1 as its state.
            out.push_back(record(AF_INET, SOCK_DGRAM, address_text(AF_INET, &row.dwLocalAddr), row.dwLocalPort, -1));
        }
    }
    if (auto t = read_table(false, AF_INET6, "GetExtendedUdpTable")) {
        const auto* table = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(t.get());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            out.push_back(record(AF_INET6, SOCK_DGRAM, address_text(AF_INET6, row.ucLocalAddr), row.dwLocalPort, -1));
        }
    }
    return out;
}

}  // namespace qv
