#include "upload/synchronizer.h"

#include <fcntl.h>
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

constexpr double DEFAULT_TIMEOUT = 5.0;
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
    config["request_options"] = {{"timeout", 5}, {"retry", 3}, {"retry_interval", 5}};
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

// A token goes into a header line and into the TOKEN file: it must be one
// non-empty line of printable text.
bool acceptable_token(const std::string& token) {
    if (token.empty()) return false;
    return std::none_of(token.begin(), token.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
}

bool host_is_plain(const std::string& host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return std::isalnum(c) || c == '.' || c == '-' || c == '_';
    });
}

bool debug_enabled() { return log_level_rank(current_log_level()) == 0; }

std::string dump_json(const Json& data) { return data.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

RequestOptions request_options_of(const Json& config) {
    RequestOptions out;
    if (!config.is_object()) return out;
    auto it = config.find("request_options");
    if (it == config.end() || !it->is_object()) return out;
    const Json& ro = *it;
    if (auto t = ro.find("timeout"); t != ro.end() && usable_number(*t, false)) out.timeout = t->get<double>();
    if (auto r = ro.find("retry"); r != ro.end() && usable_number(*r, true)) out.retry = *r;
    if (auto r = ro.find("retry_interval"); r != ro.end() && usable_number(*r, true)) out.retry_interval = *r;
    return out;
}

Synchronizer::Synchronizer(std::string token, SynchronizationQueue& queue, std::shared_ptr<StaticData> static_data,
                           SynchronizerOptions options)
    : api_url_(options.api_url ? *options.api_url : api_url()),
      token_path_(options.token_path ? *options.token_path : config_dir() + "/TOKEN"),
      ca_bundle_path_(std::move(options.ca_bundle_path)),
      clock_(options.clock ? *options.clock : system_clock()),
      resolver_(std::move(options.resolver)),
      queue_(queue),
      static_data_(std::move(static_data)),
      token_(std::move(token)),
      config_(initial_config()) {
    if (!resolver_) {
        resolver_ = [](const std::string& host, const std::string& record_type) {
            return DNSResolver(host).resolve(record_type);
        };
    }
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

Json Synchronizer::config() const {
    std::lock_guard<std::mutex> lock(config_lock_);
    return config_;
}

RequestOptions Synchronizer::current_request_options() const {
    std::lock_guard<std::mutex> lock(config_lock_);
    return request_options_of(config_);
}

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
        Json item = queue_.take();
        if (item.is_null()) continue;  // the stop marker
        try {
            send_metrics(item);
        } catch (const std::exception& e) {
            log(std::string("Synchronizer Error: ") + e.what(), "error");
        }
    }
}

Json Synchronizer::get_config() {
    Json config;
    {
        std::lock_guard<std::mutex> lock(config_lock_);
        config = config_;
    }
    auto enabled = config.find("enabled");
    if (enabled == config.end() || enabled->is_null()) {
        send_metrics(config_request());
        std::lock_guard<std::mutex> lock(config_lock_);
        config = config_;
    }
    return config;
}

Json Synchronizer::send_packages(const Json& data) { return _post("/packages", data); }

void Synchronizer::send_metrics(const Json& data) {
    Json reply = _post("/collect", data);
    if (reply.is_null()) return;
    if (!reply.is_object()) {
        log("Reply from /collect is not a JSON object; configuration unchanged", "error");
        return;
    }
    if (auto t = reply.find("token"); t != reply.end()) {
        if (t->is_string() && acceptable_token(t->get_ref<const std::string&>())) {
            _swap_token(t->get<std::string>());
        } else {
            log("Ignoring per-host token from /collect: not a single line of text", "error");
        }
    }
    auto c = reply.find("config");
    if (c == reply.end() || !c->is_object()) {
        log("Reply from /collect holds no configuration object; configuration unchanged", "error");
        return;
    }
    std::lock_guard<std::mutex> lock(config_lock_);
    config_ = *c;
}

Json Synchronizer::_post(const std::string& endpoint, const Json& data) {
    if (debug_enabled()) log("Sending request to " + endpoint + ": " + dump_json(data), "debug");

    net::HttpRequest request;
    request.method = "POST";
    request.url = endpoint;  // completed by get_conn()
    try {
        request.body = net::gzip_compress(dump_json(data));
    } catch (const std::exception& e) {
        log(std::string("Synchronizer Error: ") + e.what(), "error");
        return nullptr;
    }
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
                double elapsed_ms = (clock_.monotonic() - started) * 1000.0;
                log("Sync time: " + Json(elapsed_ms).dump() + " ms", "debug");
                try {
                    return Json::parse(reply->body);
                } catch (const Json::parse_error& e) {
                    error = std::string("Invalid JSON in reply: ") + e.what();
                }
            } else {
                error = "HTTP " + std::to_string(reply->status) + ": " + reply->body;
            }
        } catch (const std::exception& e) {
            error = e.what();
        }

        ++n;
        Json sleep_time = multiply(current_request_options().retry_interval, n);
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
        return net::http_request(request);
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
        if (!addresses || addresses->empty()) continue;
        const std::string api_ip = addresses->front();
        log(std::string("Trying ") + record_type + " (" + api_ip + ") for " + host, "debug");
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
