#include "services/redis.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "core/deadline.h"
#include "core/debug.h"
#include "core/fs.h"
#include "core/options.h"
#include "core/text.h"
#include "core/policy.h"
#include "net/target_policy.h"
#include "net/tcp_connect.h"
#include "services/common.h"

namespace qv::services {
namespace {

using Steady = std::chrono::steady_clock;

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void fail_errno(const std::string& what, int err) {
    throw std::runtime_error(what + ": " + errno_text(err));
}

// The longest single wait, so that the exit request is seen soon.
constexpr int WAIT_SLICE_MS = static_cast<int>(STOP_CHECK_SECONDS * 1000);

// Bytes of the server's text (a reply line quoted by a parse error) that
// reach a log line.
constexpr std::size_t LOGGED_BYTES = 1024;

[[noreturn]] void fail_stopped() { throw std::runtime_error("stopped: the agent is ending or the time is up"); }

// Seconds to wait for one operation: the per-operation time-out, cut short
// by the deadline of the whole exchange and by the thread's own deadline.
double wait_seconds(Steady::time_point deadline) {
    double left = std::chrono::duration<double>(deadline - Steady::now()).count();
    return bounded_wait(std::min(REDIS_TIMEOUT, left));
}

// Waits for `events` on `fd` in short slices, giving up on should_stop().
void wait_for(int fd, short events, Steady::time_point deadline) {
    const auto until = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                           std::chrono::duration<double>(wait_seconds(deadline)));
    pollfd p{fd, events, 0};
    while (true) {
        if (should_stop()) fail_stopped();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
        if (left <= 0) throw std::runtime_error("timed out");
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, WAIT_SLICE_MS)));
        if (rc > 0) return;
        if (rc < 0 && errno != EINTR) fail_errno("poll", errno);
    }
}

// A connected non-blocking socket to the first address of localhost that accepts.
int connect_localhost(int port, Steady::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) throw std::runtime_error(std::string("cannot resolve localhost: ") + ::gai_strerror(rc));
    std::string last_error = "no address for localhost";
    for (addrinfo* a = list; a; a = a->ai_next) {
        if (should_stop()) {
            ::freeaddrinfo(list);
            fail_stopped();
        }
        if (!net::connection_allowed("localhost", *a->ai_addr)) {
            last_error = policy_refusal("localhost");
            continue;
        }
        // Connecting is one operation (its time-out, cut short by the deadlines).
        auto connect_deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                                    std::chrono::duration<double>(wait_seconds(deadline)));
        net::TcpConnectResult connection = net::tcp_connect(*a->ai_addr, a->ai_addrlen, connect_deadline);
        if (connection.socket_failed) {
            last_error = "socket: " + errno_text(connection.error);
            continue;
        }
        if (connection.connected()) {
            ::freeaddrinfo(list);
            return connection.fd;
        }
        last_error = "connect to localhost:" + std::to_string(port) + ": " + errno_text(connection.error);
    }
    ::freeaddrinfo(list);
    throw std::runtime_error(last_error);
}

void send_all(int fd, std::string_view data, Steady::time_point deadline) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_for(fd, POLLOUT, deadline);
        } else if (n < 0 && errno != EINTR) {
            fail_errno("send", errno);
        }
    }
}

std::string receive_all(int fd, Steady::time_point deadline) {
    std::string reply;
    char buf[4096];
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            reply.append(buf, static_cast<size_t>(n));
            if (reply.size() > REDIS_MAX_REPLY)
                throw std::runtime_error("reply larger than " + std::to_string(REDIS_MAX_REPLY) + " bytes");
        } else if (n == 0) {
            return reply;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_for(fd, POLLIN, deadline);
        } else if (errno != EINTR) {
            fail_errno("recv", errno);
        }
    }
}

int port_number(const Json& port) {
    std::optional<int64_t> value;
    if (port.is_number_integer()) value = port.get<int64_t>();
    else if (port.is_string()) value = parse_int64(trim_view(port.get<std::string>()));
    if (!value) throw std::invalid_argument("invalid port: " + port.dump());
    if (*value < 1 || *value > 65535) throw std::invalid_argument("port out of range: " + std::to_string(*value));
    return static_cast<int>(*value);
}

}  // namespace

RedisOptions RedisOptions::from_json(const Json& options) {
    reject_unknown_options(options, {"port", "password"}, "redis_metrics");
    RedisOptions out;
    if (!options.is_object()) return out;
    if (auto it = options.find("port"); it != options.end() && !it->is_null()) {
        if (!it->is_number_integer() && !it->is_string())
            throw OptionError("redis_metrics() option 'port' must be an integer or a text, not " +
                              std::string(it->type_name()));
        out.port = *it;
    }
    read_text_option(options, "password", "redis_metrics", out.password);
    return out;
}

std::string detail::redis_request(std::string_view password) {
    std::string out;
    if (!password.empty()) {
        out += "*2\r\n$4\r\nAUTH\r\n$" + std::to_string(password.size()) + "\r\n";
        out += password;
        out += "\r\n";
    }
    out += "INFO\r\nQUIT\r\n";
    return out;
}

bool detail::is_metric_line(std::string_view line) {
    // The selection of REDIS_METRICS_REGEX, without std::regex: its search costs
    // some microseconds a line, and a report has a couple of hundred lines.
    static constexpr std::string_view names[] = {
        "redis_version",   "uptime_in_seconds", "blocked_clients",           "connected_clients",
        "evicted_clients", "maxclients",        "total_connections_received", "total_commands_processed",
        "evicted_keys",    "expired_keys"};
    if (line.size() >= 3 && line[0] == 'd' && line[1] == 'b' && line[2] >= '0' && line[2] <= '9') return true;
    for (std::string_view name : names)
        if (line.find(name) != std::string_view::npos) return true;
    return false;
}

Json detail::parse_redis_info(std::string_view reply) {
    Json result = Json::object();
    std::string text = utf8_drop_invalid(reply);
    for (const auto& raw : split(text, '\n')) {
        std::string line = trim(raw);
        if (line.empty() || !detail::is_metric_line(line)) continue;
        auto parts = split(line, ':');
        if (parts.size() != 2)
            throw std::invalid_argument("cannot split '" + line + "' into a name and a value");
        const std::string& name = parts[0];
        if (name == "redis_version") {
            result[name] = trim(parts[1]);
        } else if (name.rfind("db", 0) == 0) {
            Json db = Json::object();
            for (const auto& piece : split(parts[1], ',')) {
                auto kv = split(piece, '=');
                if (kv.size() != 2) throw std::invalid_argument("cannot split '" + piece + "' into a name and a value");
                db[trim(kv[0])] = to_float(kv[1]);
            }
            result[name] = std::move(db);
        } else {
            result[name] = to_float(parts[1]);
        }
    }
    return result;
}

Json redis_metrics(const RedisOptions& options) {
    try {
        const auto deadline = Steady::now() + std::chrono::milliseconds(static_cast<long long>(REDIS_TOTAL_TIMEOUT * 1000));
        Socket sock(connect_localhost(port_number(options.port), deadline));
        send_all(sock.fd(), detail::redis_request(options.password), deadline);
        std::string reply = receive_all(sock.fd(), deadline);
        return detail::parse_redis_info(reply);
    } catch (const std::exception& e) {
        log("Error collecting Redis metrics: " + log_safe(redact(e.what(), {options.password}), LOGGED_BYTES),
            LogLevel::error);
        return nullptr;
    }
}

}  // namespace qv::services

// --- descriptor ------------------------------------------------------------------
namespace qv::services {
const CollectorDescriptor REDIS_COLLECTOR{
    .config_key = "redis",
    .rows = {{"redis", "redis_metrics", call_with<RedisOptions, redis_metrics>, true}},
    .configured_targets = true,
};
}  // namespace qv::services
