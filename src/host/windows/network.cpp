// The interfaces of Windows: GetAdaptersAddresses for names, status and
// addresses, GetIfTable2 for the counters. An interface is named by its
// friendly name ("Ethernet", "Loopback Pseudo-Interface 1").
#include "host/network.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <memory>
#include <system_error>
#include <vector>

#include "core/debug.h"
#include "core/windows/win32_error.h"
#include "core/windows/windows_text.h"

namespace qv {
namespace {

// One adapter, copied out of the system's buffer. The LUID joins it to its row in the counter
// table, while the name is what the records show.
struct Adapter {
    NET_LUID luid;
    std::string name;
    LinkState state;
};

std::vector<Adapter> read_adapters() {
    // Leaves out address lists that are not used here. Unicast addresses must stay in, because
    // has_address depends on them.
    constexpr ULONG FLAGS = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::unique_ptr<unsigned char[]> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // On overflow the call writes the size it needs into size, and the next round allocates that
    // much. The list can grow between two calls, hence several tries; a fourth overflow ends in
    // the throw below.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer = std::make_unique<unsigned char[]>(size);
        rc = ::GetAdaptersAddresses(AF_UNSPEC, FLAGS, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
    }
    std::vector<Adapter> out;
    // No adapter with addresses is an empty list, not a failure.
    if (rc == ERROR_NO_DATA) return out;
    if (rc != NO_ERROR)
        throw std::system_error(errno_from_win32(rc), std::generic_category(),
                                "GetAdaptersAddresses: " + win32_error_text(rc));
    // The entries and their strings lie inside buffer, which is freed on return, so everything
    // kept is copied.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); a; a = a->Next) {
        Adapter adapter;
        adapter.luid = a->Luid;
        adapter.name = a->FriendlyName ? narrow(a->FriendlyName) : std::string();
        if (adapter.name.empty()) adapter.name = a->AdapterName ? a->AdapterName : "";
        adapter.state.up = a->OperStatus == IfOperStatusUp;
        adapter.state.has_address = a->FirstUnicastAddress != nullptr;
        out.push_back(std::move(adapter));
    }
    return out;
}

LinkStates states_of(const std::vector<Adapter>& adapters) {
    LinkStates states;
    for (const auto& a : adapters) {
        // Adapters that share a name are merged: one up without an address and one down with an
        // address give a state with both flags set.
        LinkState& s = states[a.name];
        s.up = s.up || a.state.up;
        s.has_address = s.has_address || a.state.has_address;
    }
    return states;
}

// The counters of every adapter, in the adapter list's order.
std::vector<InterfaceCounters> read_counters(const std::vector<Adapter>& adapters) {
    // GetIfTable2 allocates the table; it must be released with FreeMibTable after the rows have
    // been copied.
    MIB_IF_TABLE2* table = nullptr;
    const DWORD rc = ::GetIfTable2(&table);
    if (rc != NO_ERROR)
        throw std::system_error(errno_from_win32(rc), std::generic_category(), "GetIfTable2: " + win32_error_text(rc));
    std::vector<InterfaceCounters> out;
    for (const auto& a : adapters) {
        for (ULONG i = 0; i < table->NumEntries; ++i) {
            const MIB_IF_ROW2& row = table->Table[i];
            // Matched by LUID, as names need not be unique. Rows of interfaces outside the adapter
            // list are ignored, and an adapter without a row yields no record.
            if (row.InterfaceLuid.Value != a.luid.Value) continue;
            InterfaceCounters c;
            c.name = a.name;
            c.bytes_sent = row.OutOctets;
            c.bytes_recv = row.InOctets;
            // Unicast and non-unicast packets are counted apart; their sum is the total.
            c.packets_sent = row.OutUcastPkts + row.OutNUcastPkts;
            c.packets_recv = row.InUcastPkts + row.InNUcastPkts;
            c.errin = row.InErrors;
            c.errout = row.OutErrors;
            c.dropin = row.InDiscards;
            c.dropout = row.OutDiscards;
            out.push_back(std::move(c));
            break;
        }
    }
    ::FreeMibTable(table);
    return out;
}

}  // namespace

LinkStates read_link_states() { return states_of(read_adapters()); }

std::vector<std::string> interfaces() {
    const auto adapters = read_adapters();
    std::vector<std::string> names;
    for (const auto& a : adapters) names.push_back(a.name);
    // Names and states come from the same adapter list, so each name has a state.
    return working_interfaces(names, states_of(adapters));
}

Json network() {
    std::vector<Adapter> adapters;
    // Covers the adapter list only; a failure of GetIfTable2 in read_counters() still reaches the
    // caller.
    try {
        adapters = read_adapters();
    } catch (const std::system_error& e) {
        // Interfaces whose addresses cannot be asked for are not reported.
        log(std::string("network: ") + e.what(), LogLevel::debug);
        return Json::array();
    }
    return network_from(read_counters(adapters), states_of(adapters));
}

}  // namespace qv
