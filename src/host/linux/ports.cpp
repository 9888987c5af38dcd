// Listening ports on Linux: socket diagnostics, /proc/net, /proc/sys/net.
#include "host/ports.h"
#include "host/linux/netlink_diag.h"

#include "core/text.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <system_error>

#include "core/fs.h"
#include "core/options.h"

namespace qv {

// Falls back to the default range as a whole when the file cannot be read, a field is no integer
// or there are not exactly two of them.
std::pair<int, int> get_ephemeral_port_range(const std::string& path) {
    auto text = read_file(path);
    if (!text) return host::DEFAULT_EPHEMERAL_RANGE;
    std::vector<long long> values;
    for (std::string_view field : split_ws(*text)) {
        auto v = parse_int64(field);
        if (!v) return host::DEFAULT_EPHEMERAL_RANGE;
        values.push_back(*v);
    }
    if (values.size() != 2) return host::DEFAULT_EPHEMERAL_RANGE;
    // Limits the values before they are narrowed to int, so that a huge one cannot wrap:
    // 5000000000 becomes 1048576. Results may still lie outside the port range, and their order is
    // not checked.
    auto clamp = [](long long v) { return static_cast<int>(std::clamp<long long>(v, -1, 1 << 20)); };
    return {clamp(values[0]), clamp(values[1])};
}

// A missing file counts the same as "0". Other read failures throw, and any other content, an
// empty file included, gives false.
bool check_ipv6_dual_stack(const std::string& path) {
    int err = 0;
    auto text = read_file(path, &err);
    if (!text) {
        if (err == ENOENT) return true;
        throw std::system_error(err, std::generic_category(), "cannot read " + path);
    }
    return trim_view(*text) == "0";
}

// Each kind chooses its source separately, so one result may mix netlink and /proc/net records.
std::vector<SocketRecord> host::detail::enumerate_connections(const SocketSources& sources) {
    static constexpr std::pair<SocketKind, const char*> kinds[] = {
        {SocketKind::tcp4, "tcp"}, {SocketKind::tcp6, "tcp6"}, {SocketKind::udp4, "udp"}, {SocketKind::udp6, "udp6"}};
    std::vector<SocketRecord> out;
    DiagSocket diag;
    for (const auto& [kind, table] : kinds) {
        int err = 0;
        // A failed dump leaves out unchanged, so the table read below cannot repeat sockets
        // already added.
        if (sources.use_netlink && diag.dump(kind, out, err)) continue;
        // Netlink refused or not available: the kernel's text tables.
        const std::string path = sources.proc_root + "/net/" + table;
        auto text = read_file(path, &err);
        if (!text) {
            // A table this process may not read is passed over, so the result can lack a kind
            // without an error.
            if (err == EACCES || err == EPERM) continue;
            if (err == ENOENT && (kind == SocketKind::tcp6 || kind == SocketKind::udp6)) continue;  // no IPv6
            throw std::system_error(err, std::generic_category(), "cannot read " + path);
        }
        auto records = parse_proc_net(*text, kind);
        for (auto& r : records) {
            // Match what the kernel hands over through netlink: TCP listeners only.
            if (r.type == SOCK_STREAM && r.state != host::TCP_STATE_LISTEN) continue;
            out.push_back(std::move(r));
        }
    }
    return out;
}

}  // namespace qv
