#include "host/ping.h"

#ifdef _WIN32
#include "net/windows/winsock.h"
#else
#include <netdb.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "core/deadline.h"
#include "core/debug.h"
#include "core/policy.h"
#include "net/target_policy.h"
#include "net/tcp_connect.h"

namespace qv {
namespace {

// Longest host text handed to the resolver (a DNS name has at most 253).
constexpr std::size_t MAX_HOST_LENGTH = 255;
// Most addresses of one name that are tried (each may take the full time-out).
constexpr int MAX_PING_ADDRESSES = 16;

struct AddrinfoFree {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

// Connects a socket to `ai` by `deadline` (or the thread's, when earlier).
bool connects(const addrinfo& ai, std::chrono::steady_clock::time_point deadline) {
    net::TcpConnectResult connection = net::tcp_connect(*ai.ai_addr, ai.ai_addrlen, deadline);
    if (!connection.connected()) return false;
#ifdef _WIN32
    ::closesocket(connection.fd);
#else
    ::close(connection.fd);
#endif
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
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
#ifdef _WIN32
        if (!net::detail::ensure_winsock()) return nullptr;
#endif
        if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return nullptr;
        std::unique_ptr<addrinfo, AddrinfoFree> list(found);
        int tried = 0;
        bool refused = false;
        for (const addrinfo* ai = list.get(); ai && tried < MAX_PING_ADDRESSES; ai = ai->ai_next, ++tried) {
            if (should_stop() || Steady::now() >= deadline) break;
            if (!net::connection_allowed(host, *ai->ai_addr)) {
                refused = true;
                continue;
            }
            if (connects(*ai, deadline)) return (clock.monotonic() - start) * 1000.0;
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
