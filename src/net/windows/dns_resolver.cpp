// DNS look-ups through the Windows DNS API (DnsQuery_W), asking the name
// servers only: no hosts file, no NetBIOS or multicast names, the name taken
// as absolute. DnsQuery_W blocks for as long as its own time-outs say, so it
// runs on a worker thread of its own and the caller waits for it in slices
// (the exit request ends the wait; a late answer is thrown away).
#include "net/dns_detail.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "net/windows/net_error.h"

#include <windows.h>
#include <windns.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/deadline.h"
#include "core/windows/windows_text.h"

namespace qv::net::detail {

namespace {

using Steady = std::chrono::steady_clock;

struct Lookup {
    std::mutex lock;
    std::condition_variable done_signal;
    bool done = false;
    DNS_STATUS status = 0;
    std::vector<std::string> addresses;
};

// The name servers of an override "addr[:port],..." as an IPv4 array; the
// Windows DNS API takes IPv4 servers on port 53 only.
std::vector<DWORD> override_servers(const std::string& servers) {
    std::vector<DWORD> out;
    std::size_t start = 0;
    while (start <= servers.size()) {
        std::size_t comma = servers.find(',', start);
        std::string entry = servers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? servers.size() + 1 : comma + 1;
        if (entry.empty()) continue;
        std::string address = entry;
        auto colon = entry.find(':');
        if (colon != std::string::npos) {
            if (entry.find(':', colon + 1) != std::string::npos || entry[0] == '[')
                throw DnsFailure(fmt::format("bad name server list \"{}\": the Windows DNS API takes IPv4 servers only", servers));
            if (entry.substr(colon + 1) != "53")
                throw DnsFailure(fmt::format("bad name server list \"{}\": the Windows DNS API asks port 53 only", servers));
            address = entry.substr(0, colon);
        }
        in_addr parsed{};
        if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1)
            throw DnsFailure(fmt::format("bad name server list \"{}\"", servers));
        out.push_back(parsed.s_addr);
    }
    return out;
}

void run_query(const std::shared_ptr<Lookup>& lookup, std::wstring name, WORD type, std::vector<DWORD> servers) {
    std::vector<unsigned char> array_bytes;
    PIP4_ARRAY server_array = nullptr;
    if (!servers.empty()) {
        array_bytes.resize(sizeof(IP4_ARRAY) + servers.size() * sizeof(IP4_ADDRESS));
        server_array = reinterpret_cast<PIP4_ARRAY>(array_bytes.data());
        server_array->AddrCount = static_cast<DWORD>(servers.size());
        for (std::size_t i = 0; i < servers.size(); ++i) server_array->AddrArray[i] = servers[i];
    }
    const DWORD options = DNS_QUERY_NO_HOSTS_FILE | DNS_QUERY_NO_NETBT | DNS_QUERY_NO_MULTICAST |
                          DNS_QUERY_TREAT_AS_FQDN | DNS_QUERY_BYPASS_CACHE;
    PDNS_RECORD records = nullptr;
    DNS_STATUS status = ::DnsQuery_W(name.c_str(), type, options, server_array, &records, nullptr);
    std::vector<std::string> addresses;
    if (status == 0) {
        // The answer section in order; alias records are followed by the API,
        // which lists the records of the target name after them.
        for (PDNS_RECORD r = records; r; r = r->pNext) {
            if (r->Flags.S.Section != DnsSectionAnswer || r->wType != type) continue;
            char text[INET6_ADDRSTRLEN] = {0};
            const void* raw = type == DNS_TYPE_A ? static_cast<const void*>(&r->Data.A.IpAddress)
                                                 : static_cast<const void*>(&r->Data.AAAA.Ip6Address);
            if (::inet_ntop(type == DNS_TYPE_A ? AF_INET : AF_INET6, raw, text, sizeof text)) addresses.emplace_back(text);
        }
        if (addresses.empty()) status = DNS_INFO_NO_RECORDS;
    }
    if (records) ::DnsRecordListFree(records, DnsFreeRecordList);
    std::lock_guard<std::mutex> guard(lookup->lock);
    lookup->status = status;
    lookup->addresses = std::move(addresses);
    lookup->done = true;
    lookup->done_signal.notify_all();
}

std::string status_text(DNS_STATUS status) {
    switch (status) {
        case DNS_ERROR_RCODE_NAME_ERROR: return "Domain name not found";
        case DNS_INFO_NO_RECORDS: return "DNS server returned answer with no data";
        case DNS_ERROR_RCODE_SERVER_FAILURE: return "DNS server returned general failure";
        case DNS_ERROR_RCODE_REFUSED: return "DNS server refused query";
        case ERROR_TIMEOUT: return "Timeout while contacting DNS servers";
        default: return net_error_text(static_cast<unsigned long>(status));
    }
}

}  // namespace

std::vector<std::string> query_addresses(const std::string& host, bool ipv6, double timeout,
                                         const DnsSettings& settings) {
    // The configuration file of the Linux resolver has no meaning here: the
    // system's resolver settings are used (or the override).
    std::vector<DWORD> servers = override_servers(settings.servers);
    const auto start = Steady::now();
    const auto deadline = start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(timeout));

    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread(run_query, lookup, widen(host), ipv6 ? WORD{DNS_TYPE_AAAA} : WORD{DNS_TYPE_A}, std::move(servers))
            .detach();
    } catch (const std::system_error& e) {
        throw DnsFailure(fmt::format("cannot start the look-up: {}", e.what()));
    }

    std::unique_lock<std::mutex> guard(lookup->lock);
    while (!lookup->done) {
        const auto now = Steady::now();
        if (now >= deadline || should_stop()) {
            if (exit_event.is_set() && now < deadline)
                throw DnsFailure("the look-up was cancelled as the agent is stopping");
            double elapsed = std::chrono::duration<double>(now - start).count();
            throw DnsFailure(fmt::format("The DNS operation timed out after {:.3f} seconds", elapsed));
        }
        auto slice = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(STOP_CHECK_SECONDS));
        lookup->done_signal.wait_until(guard, std::min(deadline, now + slice));
    }
    if (lookup->status != 0) throw DnsFailure(status_text(lookup->status));
    return lookup->addresses;
}

}  // namespace qv::net::detail
