#pragma once
// CONTRACT used by the agent loop. The implementation may add members and
// constructor parameters with defaults, but must keep these.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "build_config.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/static_data.h"
#include "net/http_client.h"
#include "upload/synchronization_queue.h"

namespace qv {

// Looks up `host` for record type "A" or "AAAA"; nullopt when nothing was found.
using ApiResolver =
    std::function<std::optional<std::vector<std::string>>(const std::string& host, const std::string& record_type)>;

// Looks `host` up through the system's ordinary resolver (hosts file
// included); its addresses as text in the resolver's order (at most 8), or
// nullopt with `error` set.
using SystemResolver =
    std::function<std::optional<std::vector<std::string>>(const std::string& host, std::string& error)>;
std::optional<std::vector<std::string>> system_resolve(const std::string& host, std::string& error);

// Longest bearer token taken into use (from TOKEN or from a reply).
inline constexpr std::size_t MAX_TOKEN_LENGTH = 4096;
// Why `token` cannot be sent as a bearer token (empty, longer than
// MAX_TOKEN_LENGTH, or holding a line break or another control character),
// or nullopt when it can.
std::optional<std::string> token_problem(std::string_view token);

// Ranges the configuration's numbers are clamped to.
inline constexpr double MAX_TIMEOUT = 300.0;
inline constexpr double MIN_TIMEOUT = 0.1;
inline constexpr int MAX_RETRY = 100;
inline constexpr int MAX_RETRY_INTERVAL = 3600;
// Shortest wait after a failed attempt, whatever retry_interval says.
inline constexpr double MIN_BACKOFF = 1.0;
// Bytes of a failed reply's body quoted in its log line.
inline constexpr std::size_t LOGGED_BODY_BYTES = 512;

// The configuration as the loop and the uploader share it: replaced whole,
// never changed in place.
using ConfigPtr = std::shared_ptr<const Json>;

struct SynchronizerOptions {
    // "host[:port]"; unset: qv::api_url().
    std::optional<std::string> api_url;
    // Where a per-host token is saved; unset: config_dir() + "/TOKEN".
    std::optional<std::string> token_path;
    // CA certificates trusted for the API; when the file is missing the
    // system trust store is used.
    std::string ca_bundle_path = QV_CA_BUNDLE_PATH;
    // Clock for timing measurements; null: the system clock.
    const Clock* clock = nullptr;
    // Name look-up for the API host; unset: DNSResolver with its 5 s limit.
    ApiResolver resolver;
    // Look-up of `localhost` (plain HTTP); unset: system_resolve().
    SystemResolver local_resolver;
    // Shortest back-off wait.
    double min_backoff = MIN_BACKOFF;
};

// Effective upload settings of a configuration's request_options; members
// that are missing, not numbers, negative (or, for timeout, zero) fall back
// to the defaults 5, 3 and 5; the others are clamped to MIN_TIMEOUT ..
// MAX_TIMEOUT, MAX_RETRY and MAX_RETRY_INTERVAL.
struct RequestOptions {
    double timeout = 5.0;
    Json retry = 3;
    Json retry_interval = 5;
};
RequestOptions request_options_of(const Json& config);

class Synchronizer {
public:
    // token: the TOKEN file's content; static_data: shared with the loop.
    Synchronizer(std::string token, SynchronizationQueue& queue, std::shared_ptr<StaticData> static_data,
                 SynchronizerOptions options = {});
    ~Synchronizer();
    Synchronizer(const Synchronizer&) = delete;
    Synchronizer& operator=(const Synchronizer&) = delete;

    void start();                          // starts the uploader thread
    ConfigPtr get_config();                // current config; fetches synchronously while none
    Json send_packages(const Json& data);  // reply, or null after every attempt failed
    // Sets the stop flag: back-off waits end at once, a transfer in progress
    // (of either thread) is abandoned within about a second, and no further
    // attempt starts.
    void stop();
    void join();                           // waits for the thread

    // The thread body: a configuration request, then the queued items until stopped.
    void run();
    // Posts `data` to /collect and takes over the reply's configuration and token.
    void send_metrics(const Json& data);
    // The same for a queued item (its compressed request body).
    void send_queued(const std::string& body);
    // One request with its attempts and back-off; the parsed reply or null.
    Json _post(const std::string& endpoint, const Json& data);
    // The same for a request body that is already compressed.
    Json post_body(const std::string& endpoint, const std::string& body);
    // Opens a connection to the API and exchanges `request` over it (libcurl
    // connects and sends in one step; the URL, Host header, address and TLS
    // settings are filled in here). nullopt when no connection could be
    // opened; `error` then says why when the cause was not a connection
    // failure (a malformed API_URL).
    std::optional<net::HttpResponse> get_conn(net::HttpRequest request, std::string& error);
    // Takes a per-host token into use and saves it to the TOKEN file.
    void _swap_token(const std::string& new_token);

    // The token in use and the current configuration (snapshots).
    std::string token() const;
    Json config() const;
    ConfigPtr config_snapshot() const;
    bool stopped() const;

private:
    Json config_request() const;
    void apply_reply(Json reply);
    bool wait_for_stop(double seconds);
    RequestOptions current_request_options() const;

    std::string api_url_;
    std::string token_path_;
    std::string ca_bundle_path_;
    const Clock& clock_;
    ApiResolver resolver_;
    SystemResolver local_resolver_;
    double min_backoff_;

    SynchronizationQueue& queue_;
    std::shared_ptr<StaticData> static_data_;

    mutable std::mutex config_lock_;
    std::string token_;
    ConfigPtr config_;

    mutable std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stop_flag_ = false;
    // Mirrors stop_flag_ for transfers, which poll it.
    std::atomic<bool> cancel_{false};
    // Monotonic time of the last return of freed memory to the system.
    std::atomic<double> last_trim_{-1e9};

    std::thread thread_;
};

}  // namespace qv
