#include "host/ping.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/deadline.h"
#include "core/debug.h"
#include "core/policy.h"
#include "net/socket.h"
#include "net/target_policy.h"
#include "net/tcp_connect.h"

namespace qv {
namespace {

// Longest host text handed to the resolver (a DNS name has at most 253).
constexpr std::size_t MAX_HOST_LENGTH = 255;
// Most addresses of one name that are tried (each may take the full time-out).
constexpr int MAX_PING_ADDRESSES = 16;

// Connects a socket to `address` by `deadline` (or the thread's, when earlier).
bool connects(const net::SocketAddress& address, std::chrono::steady_clock::time_point deadline) {
    net::TcpConnectResult connection = net::tcp_connect(address.get(), address.length, deadline);
    if (!connection.connected()) return false;
    net::close_socket(connection.fd);
    return true;
}

// The measurement itself; see tcp_ping.
Json measure(const std::string& host, int port, double timeout, const Clock& clock) {
    try {
        const double start = clock.monotonic();
        if (host.empty() || host.size() > MAX_HOST_LENGTH || host.find('\0') != std::string::npos) return nullptr;
        if (port < 1 || port > 65535 || !std::isfinite(timeout) || timeout <= 0) return nullptr;
        if (should_stop()) return nullptr;
        // One time-out for the whole target, however many addresses it has.
        using Steady = std::chrono::steady_clock;
        const auto deadline =
            Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(timeout));
        if (!net::start_sockets()) return nullptr;
        std::vector<net::SocketAddress> addresses;
        if (net::resolve_stream_addresses(host, port, addresses) != 0 || addresses.empty()) return nullptr;
        int tried = 0;
        bool refused = false;
        for (auto a = addresses.begin(); a != addresses.end() && tried < MAX_PING_ADDRESSES; ++a, ++tried) {
            if (should_stop() || Steady::now() >= deadline) break;
            if (!net::connection_allowed(host, a->get())) {
                refused = true;
                continue;
            }
            if (connects(*a, deadline)) return (clock.monotonic() - start) * 1000.0;
        }
        if (refused) log(policy_refusal(host), LogLevel::error);
    } catch (...) {
    }
    return nullptr;
}

}  // namespace

Json tcp_ping(const std::string& host, int port, double timeout, const Clock& clock) {
    return debug("tcp_ping", [&]() -> Json { return measure(host, port, timeout, clock); })();
}

}  // namespace qv

// --- descriptor ------------------------------------------------------------------
namespace qv::host {
namespace {

// One call per member of the `ping` object: ping_{region}, for the first
// MAX_PING_TARGETS members (one warning line for the rest).
void emit_pings(const CycleContext& cycle, const Emit& emit) {
    if (!is_set(cycle.config, "ping") || !cycle.config["ping"].is_object()) return;
    const Json& targets = cycle.config["ping"];
    std::size_t most = MAX_PING_TARGETS;
    if (auto policy = local_policy(); policy && policy->max_ping_targets())
        most = std::min<std::size_t>(most, static_cast<std::size_t>(*policy->max_ping_targets()));
    if (targets.size() > most)
        log(fmt::format("Ping: {} targets configured, only the first {} are measured", targets.size(), most),
            LogLevel::warn);
    std::size_t count = 0;
    for (const auto& [region, host] : targets.items()) {
        if (++count > most) break;
        emit("ping_" + region, [host = host] {
            return host.is_string() ? tcp_ping(host.get<std::string>()) : Json(nullptr);
        });
    }
}

}  // namespace

const CollectorDescriptor PING_COLLECTOR{.config_key = "ping", .emit = emit_pings, .configured_targets = true};
}  // namespace qv::host
