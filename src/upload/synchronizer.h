#pragma once
// CONTRACT used by the agent loop. The implementation may add members and
// constructor parameters with defaults, but must keep these.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
};

// Effective upload settings of a configuration's request_options; members
// that are missing, not numbers, negative (or, for timeout, zero) fall back
// to the defaults 5, 3 and 5.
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
    Json get_config();                     // current config; fetches synchronously while none
    Json send_packages(const Json& data);  // reply, or null after every attempt failed
    void stop();                           // sets the stop flag (ends back-off waits at once)
    void join();                           // waits for the thread

    // The thread body: a configuration request, then the queued items until stopped.
    void run();
    // Posts `data` to /collect and takes over the reply's configuration and token.
    void send_metrics(const Json& data);
    // One request with its attempts and back-off; the parsed reply or null.
    Json _post(const std::string& endpoint, const Json& data);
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
    bool stopped() const;

private:
    Json config_request() const;
    bool wait_for_stop(double seconds);
    RequestOptions current_request_options() const;

    std::string api_url_;
    std::string token_path_;
    std::string ca_bundle_path_;
    const Clock& clock_;
    ApiResolver resolver_;

    SynchronizationQueue& queue_;
    std::shared_ptr<StaticData> static_data_;

    mutable std::mutex config_lock_;
    std::string token_;
    Json config_;

    mutable std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stop_flag_ = false;

    std::thread thread_;
};

}  // namespace qv
