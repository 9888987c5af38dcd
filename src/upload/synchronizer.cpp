#include "upload/synchronizer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "core/atomic_file.h"
#include "core/fs.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/text.h"
#include "net/gzip.h"
#include "upload/dns_resolver.h"

namespace qv {

namespace {

constexpr int DEFAULT_TIMEOUT = 5;
constexpr int DEFAULT_RETRY = 3;
constexpr int DEFAULT_RETRY_INTERVAL = 5;
// Longest back-off wait we hand to the condition variable (keeps the
// duration arithmetic finite for absurd configured values).
constexpr double MAX_WAIT_SECONDS = 1e7;
// A request may not hold its thread for ever, even when the server keeps
// trickling bytes: the whole exchange is bounded by this many times the
// per-operation time-out, and by at least MIN_TOTAL_SECONDS.
constexpr double TOTAL_TIMEOUT_FACTOR = 20.0;
constexpr double MIN_TOTAL_SECONDS = 120.0;

Json initial_config() {
    Json config = Json::object();
    config["enabled"] = nullptr;
    config["request_options"] = {
        {"timeout", DEFAULT_TIMEOUT}, {"retry", DEFAULT_RETRY}, {"retry_interval", DEFAULT_RETRY_INTERVAL}};
    return config;
}

bool usable_number(const Json& v, bool allow_zero) {
    if (!v.is_number()) return false;
    double d = v.get<double>();
    return std::isfinite(d) && (allow_zero ? d >= 0 : d > 0);
}

// Renders a number the way it reads in log lines: integers without a
// fraction, other numbers in their shortest exact form.
std::string number_text(const Json& v) { return v.dump(); }

Json multiply(const Json& unit, int n) {
    bool fits = unit.is_number_integer() && !(unit.is_number_unsigned() && unit.get<std::uint64_t>() > INT64_MAX);
    if (fits) {
        auto u = unit.get<std::int64_t>();
        if (u <= INT64_MAX / std::max(n, 1)) return Json(u * n);
    }
    return Json(unit.get<double>() * n);
}

bool host_is_plain(const std::string& host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return std::isalnum(c) || c == '.' || c == '-' || c == '_';
    });
}

bool debug_enabled() { return log_enabled("debug"); }

std::string dump_json(const Json& data) { return data.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A number of the configuration brought into [low, high], keeping its type
// where it is already in range (log lines show it as it came).
Json clamped(const Json& v, double low, double high) {
    double d = v.get<double>();
    if (d < low) return Json(low);
    if (d > high) return Json(high);
    return v;
}

// Hands memory freed by replaced configurations back to the system (at most
// once per TRIM_INTERVAL seconds): one huge configuration must not stay
// resident after small ones have replaced it.
constexpr double TRIM_INTERVAL = 60.0;
void release_freed_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

}  // namespace

std::optional<std::string> token_problem(std::string_view token) {
    if (token.empty()) return "the token is empty";
    if (token.size() > MAX_TOKEN_LENGTH)
        return "the token is longer than " + std::to_string(MAX_TOKEN_LENGTH) + " bytes";
    bool control = std::any_of(token.begin(), token.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
    if (control) return "the token holds a line break or another control character";
    return std::nullopt;
}

std::optional<std::vector<std::string>> system_resolve(const std::string& host, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        error = std::string("Cannot resolve ") + host + ": " + (rc != 0 ? ::gai_strerror(rc) : "no address");
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (addrinfo* ai = res; ai && out.size() < 8; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        char text[INET6_ADDRSTRLEN] = "";
        const void* addr = ai->ai_family == AF_INET6
                               ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
        if (!::inet_ntop(ai->ai_family, addr, text, sizeof text)) continue;
        if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    ::freeaddrinfo(res);
    if (out.empty()) {
        error = "Cannot resolve " + host + ": no address";
        return std::nullopt;
    }
    return out;
}

RequestOptions request_options_of(const Json& config) {
    RequestOptions out;
    if (!config.is_object()) return out;
    auto it = config.find("request_options");
    if (it == config.end() || !it->is_object()) return out;
    const Json& ro = *it;
    if (auto t = ro.find("timeout"); t != ro.end() && usable_number(*t, false))
        out.timeout = std::clamp(t->get<double>(), MIN_TIMEOUT, MAX_TIMEOUT);
    if (auto r = ro.find("retry"); r != ro.end() && usable_number(*r, true)) out.retry = clamped(*r, 0, MAX_RETRY);
    if (auto r = ro.find("retry_interval"); r != ro.end() && usable_number(*r, true))
        out.retry_interval = clamped(*r, 0, MAX_RETRY_INTERVAL);
    return out;
}

Synchronizer::Synchronizer(std::string token, SynchronizationQueue& queue, std::shared_ptr<StaticData> static_data,
                           SynchronizerOptions options)
    : api_url_(options.api_url ? *options.api_url : api_url()),
      token_path_(options.token_path ? *options.token_path : config_dir() + "/TOKEN"),
      ca_bundle_path_(std::move(options.ca_bundle_path)),
      clock_(options.clock ? *options.clock : system_clock()),
      resolver_(std::move(options.resolver)),
      local_resolver_(std::move(options.local_resolver)),
      min_backoff_(options.min_backoff),
      queue_(queue),
      static_data_(std::move(static_data)),
      token_(std::move(token)),
      config_(std::make_shared<const Json>(initial_config())) {
    if (!resolver_) {
        resolver_ = [](const std::string& host, const std::string& record_type) {
            return DNSResolver(host).resolve(record_type);
        };
    }
    if (!local_resolver_) local_resolver_ = system_resolve;
}

Synchronizer::~Synchronizer() {
    if (thread_.joinable()) {
        stop();
        queue_.put(Json());  // wakes a thread that waits for an item
        thread_.join();
    }
}

void Synchronizer::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void Synchronizer::stop() {
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stop_flag_ = true;
        cancel_ = true;
    }
    stop_cv_.notify_all();
}

void Synchronizer::join() {
    if (thread_.joinable()) thread_.join();
}

bool Synchronizer::stopped() const {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    return stop_flag_;
}

bool Synchronizer::wait_for_stop(double seconds) {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    if (!(seconds > 0)) return stop_flag_;
    auto wait = std::chrono::duration<double>(std::min(seconds, MAX_WAIT_SECONDS));
    return stop_cv_.wait_for(lock, std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait),
                             [this] { return stop_flag_; });
}

std::string Synchronizer::token() const {
    std::lock_guard<std::mutex> lock(config_lock_);
    return token_;
}

ConfigPtr Synchronizer::config_snapshot() const {
    std::lock_guard<std::mutex> lock(config_lock_);
    return config_;
}

Json Synchronizer::config() const { return *config_snapshot(); }

RequestOptions Synchronizer::current_request_options() const { return request_options_of(*config_snapshot()); }

Json Synchronizer::config_request() const {
    Json request = Json::object();
    request["get_config"] = true;
    if (static_data_) {
        Json data = static_data_->copy();
        if (data.is_object()) {
            for (auto& [key, value] : data.items()) request[key] = value;
        }
    }
    return request;
}

void Synchronizer::run() {
    try {
        send_metrics(config_request());
    } catch (const std::exception& e) {
        log(std::string("Synchronizer Error: ") + e.what(), "error");
    }
    while (!stopped()) {
        std::optional<std::string> item = queue_.take();
        if (!item) continue;  // the stop marker
        try {
            send_queued(*item);
        } catch (const std::exception& e) {
            log(std::string("Synchronizer Error: ") + e.what(), "error");
        }
    }
}

ConfigPtr Synchronizer::get_config() {
    ConfigPtr config = config_snapshot();
    auto enabled = config->find("enabled");
    if (enabled == config->end() || enabled->is_null()) {
        send_metrics(config_request());
        config = config_snapshot();
    }
    return config;
}

Json Synchronizer::send_packages(const Json& data) { return _post("/packages", data); }

void Synchronizer::send_metrics(const Json& data) { apply_reply(_post("/collect", data)); }

void Synchronizer::send_queued(const std::string& body) {
    if (debug_enabled()) {
        std::string text;
        try {
            text = request_text(body);
        } catch (const std::exception& e) {
            text = std::string("(unreadable: ") + e.what() + ")";
        }
        log("Sending request to /collect: " + text, "debug");
    }
    apply_reply(post_body("/collect", body));
}

void Synchronizer::apply_reply(Json reply) {
    if (reply.is_null()) return;
    if (!reply.is_object()) {
        log("Reply from /collect is not a JSON object; configuration unchanged", "error");
        return;
    }
    if (auto t = reply.find("token"); t != reply.end()) {
        auto problem = t->is_string() ? token_problem(t->get_ref<const std::string&>())
                                      : std::optional<std::string>("not a text");
        if (!problem) {
            _swap_token(t->get<std::string>());
        } else {
            log("Ignoring per-host token from /collect: " + *problem, "error");
        }
    }
    auto c = reply.find("config");
    if (c == reply.end() || !c->is_object()) {
        log("Reply from /collect holds no configuration object; configuration unchanged", "error");
        return;
    }
    // The API answers the same configuration cycle after cycle: keep the
    // shared copy then, so that nothing is freed, trimmed and faulted in again.
    // (identical, not ==: a 5 that becomes 5.0 is a change in what is logged.)
    if (identical(*c, *config_snapshot())) return;
    // The configuration moves out of the reply into the one shared,
    // immutable copy; the one it replaces is freed outside the lock.
    ConfigPtr config = std::make_shared<const Json>(std::move(*c));
    {
        std::lock_guard<std::mutex> lock(config_lock_);
        config_.swap(config);
    }
    config.reset();
    reply = Json();
    // Not after every reply: a trim walks the whole heap under its locks,
    // and the loop may still hold the replaced configuration for a cycle.
    double now = clock_.monotonic();
    double last = last_trim_.load();
    if (now - last >= TRIM_INTERVAL && last_trim_.compare_exchange_strong(last, now)) release_freed_memory();
}

Json Synchronizer::_post(const std::string& endpoint, const Json& data) {
    if (debug_enabled()) log("Sending request to " + endpoint + ": " + dump_json(data), "debug");
    std::string body;
    try {
        body = request_body(data);
    } catch (const std::exception& e) {
        log(std::string("Synchronizer Error: ") + e.what(), "error");
        return nullptr;
    }
    return post_body(endpoint, body);
}

Json Synchronizer::post_body(const std::string& endpoint, const std::string& body) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = endpoint;  // completed by get_conn()
    request.body = body;
    request.cancel = &cancel_;
    std::string token = this->token();
    request.headers = {
        {"Content-Type", "application/json"},
        {"Content-Encoding", "gzip"},
        {"Content-Length", std::to_string(request.body.size())},
        {"Authorization", "Bearer " + token},
    };

    int n = 0;
    for (;;) {
        RequestOptions options = current_request_options();
        if (!(static_cast<double>(n) < options.retry.get<double>())) break;
        if (stopped()) return nullptr;

        std::string error;
        try {
            double started = clock_.monotonic();
            net::HttpRequest attempt = request;
            attempt.timeout = options.timeout;
            attempt.total_timeout = std::max(MIN_TOTAL_SECONDS, TOTAL_TIMEOUT_FACTOR * options.timeout);
            std::string conn_error;
            auto reply = get_conn(std::move(attempt), conn_error);
            if (!reply) {
                error = conn_error.empty()
                            ? "Failed to establish connection (DNS resolution or connection setup failed)"
                            : conn_error;
            } else if (!reply->ok) {
                error = reply->error;
            } else if (!is_valid_utf8(reply->body)) {
                error = "Reply body is not valid UTF-8 (HTTP " + std::to_string(reply->status) + ")";
            } else if (reply->status == 200) {
                if (debug_enabled()) {
                    double elapsed_ms = (clock_.monotonic() - started) * 1000.0;
                    log("Sync time: " + Json(elapsed_ms).dump() + " ms", "debug");
                }
                try {
                    return parse_json(reply->body);
                } catch (const std::exception& e) {
                    error = "Invalid JSON in reply: " + log_safe(e.what(), LOGGED_BODY_BYTES);
                }
            } else {
                error = "HTTP " + std::to_string(reply->status) + ": " + log_safe(reply->body, LOGGED_BODY_BYTES);
            }
        } catch (const std::exception& e) {
            error = e.what();
        }

        ++n;
        Json sleep_time = multiply(current_request_options().retry_interval, n);
        if (sleep_time.get<double>() < min_backoff_) sleep_time = min_backoff_;
        log("Synchronizer Error: " + error, "error");
        log("Retrying in " + number_text(sleep_time) + " seconds", "error");
        if (wait_for_stop(sleep_time.get<double>())) return nullptr;
    }
    return nullptr;
}

std::optional<net::HttpResponse> Synchronizer::get_conn(net::HttpRequest request, std::string& error) {
    const std::string path = request.url;
    auto colon = api_url_.find(':');
    std::string host = api_url_.substr(0, colon);
    bool local = host == "localhost";
    int port = local ? 80 : 443;
    bool port_given = colon != std::string::npos;
    if (port_given) {
        auto next = api_url_.find(':', colon + 1);
        std::string text = api_url_.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
        bool digits = !text.empty() && text.size() <= 5 &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        port = digits ? std::stoi(text) : 0;
        if (port < 1 || port > 65535) {
            error = "Invalid port in API_URL: '" + text + "'";
            return std::nullopt;
        }
    }
    if (!host_is_plain(host)) {
        error = "Invalid host in API_URL: '" + host + "'";
        return std::nullopt;
    }

    if (local) {
        request.url = "http://" + host + ":" + std::to_string(port) + path;
        std::string host_header = port_given && port != 80 ? host + ":" + std::to_string(port) : host;
        request.headers.insert(request.headers.begin(), {"Host", host_header});
        // The system resolver answers (hosts file included), not libcurl's
        // own idea of what localhost is.
        // Its addresses are tried in its order until one takes the
        // connection (a hosts file may give ::1 before 127.0.0.1).
        std::string resolve_error;
        auto addresses = local_resolver_(host, resolve_error);
        if (!addresses || addresses->empty()) {
            log(resolve_error, "error");
            return std::nullopt;
        }
        net::HttpResponse reply;
        for (const auto& address : *addresses) {
            net::HttpRequest attempt = request;
            attempt.pinned_address = address;
            attempt.ip_version = address.find(':') != std::string::npos ? 6 : 4;
            reply = net::http_request(attempt);
            if (reply.connected || cancel_) break;
        }
        return reply;
    }

    request.url = "https://" + host + ":" + std::to_string(port) + path;
    request.headers.insert(request.headers.begin(), {"Host", host});
    request.verify_tls = true;
    struct stat st {};
    request.ca_bundle = (!ca_bundle_path_.empty() && ::stat(ca_bundle_path_.c_str(), &st) == 0) ? ca_bundle_path_ : "";

    static const std::pair<const char*, int> FAMILIES[] = {{"A", 4}, {"AAAA", 6}};
    for (const auto& [record_type, version] : FAMILIES) {
        std::optional<std::vector<std::string>> addresses;
        try {
            addresses = resolver_(host, record_type);
        } catch (const std::exception& e) {
            log(std::string("DNS error resolving ") + host + " " + record_type + ": " + e.what(), "info");
        }
        if (cancel_) break;
        if (!addresses || addresses->empty()) continue;
        const std::string api_ip = addresses->front();
        if (debug_enabled()) log(std::string("Trying ") + record_type + " (" + api_ip + ") for " + host, "debug");
        net::HttpRequest attempt = request;
        attempt.pinned_address = api_ip;
        attempt.ip_version = version;
        std::string type = record_type;
        attempt.on_connected = [type, api_ip] { log("Connected via " + type + " (" + api_ip + ")", "debug"); };
        net::HttpResponse reply = net::http_request(attempt);
        if (reply.connected) return reply;
        log("Failed to connect via " + type + ": " + reply.error, "debug");
    }
    log("Could not connect to API host: " + host + " (tried IPv4 and IPv6)", "error");
    return std::nullopt;
}

void Synchronizer::_swap_token(const std::string& new_token) {
    log("Received per-host token, saving...", "info");
    {
        std::lock_guard<std::mutex> lock(config_lock_);
        token_ = new_token;
    }

    // The file is replaced by renaming a complete copy over it, so that a
    // crash never leaves a truncated token behind. Keep its mode and owner,
    // and do not replace a file that we may not write to.
    struct stat st {};
    mode_t mode = 0600;
    bool exists = ::stat(token_path_.c_str(), &st) == 0;
    if (exists) mode = st.st_mode & 07777;
    auto permission_denied = [&] {
        log("Permission denied writing to " + token_path_ + ". Proceeding with in-memory token.", "warn");
    };
    if (exists && ::faccessat(AT_FDCWD, token_path_.c_str(), W_OK, AT_EACCESS) != 0) {
        int err = errno;
        if (err == EACCES || err == EPERM) {
            permission_denied();
            return;
        }
        if (err != EROFS) {
            log("Error saving token: " + errno_text(err), "error");
            return;
        }
    }
    std::string error;
    if (!write_file_atomic(token_path_, new_token, mode, error)) {
        if (error.rfind("EACCES", 0) == 0 || error.rfind("EPERM", 0) == 0) {
            permission_denied();
        } else {
            log("Error saving token: " + error, "error");
        }
        return;
    }
    if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        if (::chown(token_path_.c_str(), st.st_uid, st.st_gid) != 0) {
            // Ownership could not be restored; the content is saved all the same.
        }
    }
    log("Token swapped successfully", "info");
}

}  // namespace qv
