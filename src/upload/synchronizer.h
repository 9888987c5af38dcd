#pragma once
// CONTRACT used by the agent loop. The implementation may add members and
// constructor parameters with defaults, but must keep these.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "build_config.h"
#include "core/clock.h"
#include "core/deadline.h"
#include "core/json.h"
#include "core/static_data.h"
#include "upload/api_connection.h"
#include "upload/backoff.h"
#include "upload/request_options.h"
#include "upload/synchronization_queue.h"

namespace qv {

namespace upload::detail {
struct SynchronizerAccess;
}

namespace upload {
// Longest time the uploader may go on delivering after the agent is told to
// end (the request time-out, when shorter, is the grace).
inline constexpr double MAX_EXIT_GRACE = 2.0;
}  // namespace upload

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
    // Name look-up for the API host; unset: net::DnsResolver with its 5 s limit.
    upload::ApiResolver resolver;
    // Look-up of `localhost` (plain HTTP); unset: net::system_resolve().
    upload::SystemResolver local_resolver;
    // Shortest back-off wait.
    double min_backoff = upload::MIN_BACKOFF;
};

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

    // The grace of the item in hand once the agent is told to end: the
    // request time-out, at most upload::MAX_EXIT_GRACE seconds.
    double exit_grace() const;
    // Asks for the end within a grace ending at `by` (an earlier grace of an
    // earlier call stays): back-off waits end at once and a failed attempt is
    // not repeated, but the transfer in hand goes on, and the uploader thread
    // delivers the items still queued until it takes the stop marker. Every
    // request runs under ExitGraceScope(exit_grace()), so the exit request
    // itself ends a transfer once the grace is over.
    void finish(Deadline by);
    // Waits until the uploader thread has ended by itself or the grace of
    // finish() is over, then stops it (stop()) and joins it.
    void finish_and_join();

    // The thread body: a configuration request, then the queued items until stopped.
    void run();
    // Posts `data` to /collect and takes over the reply's configuration and token.
    void send_metrics(const Json& data);
    // The same for a queued item (its compressed request body).
    // True when the API accepted it.
    bool send_queued(const std::string& body);

    // The token in use and the current configuration (snapshots).
    std::string token() const;
    Json config() const;
    ConfigPtr config_snapshot() const;
    bool stopped() const;

private:
    friend struct upload::detail::SynchronizerAccess;

    // synchronizer_reply.cpp: the configuration request and what a reply
    // changes.
    Json config_request() const;
    void apply_reply(Json reply);
    // Takes a per-host token into use and saves it to the TOKEN file.
    void swap_token(const std::string& new_token);

    // synchronizer_post.cpp: one request with its attempts and back-off; the
    // parsed reply or null.
    Json post(const std::string& endpoint, const Json& data);
    // The same for a request body that is already compressed.
    Json post_body(const std::string& endpoint, const std::string& body);

    bool wait_for_stop(double seconds);
    upload::RequestOptions current_request_options() const;

    upload::ApiConnection api_;
    std::string token_path_;
    const Clock& clock_;
    double min_backoff_;

    SynchronizationQueue& queue_;
    std::shared_ptr<StaticData> static_data_;

    mutable std::mutex config_lock_;
    std::string token_;
    ConfigPtr config_;

    mutable std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stop_flag_ = false;
    bool finishing_ = false;  // finish() was called
    Deadline finish_by_;      // the end of its grace
    bool ended_ = false;      // run() has returned
    // Mirrors stop_flag_ for transfers, which poll it.
    std::atomic<bool> cancel_{false};
    // Monotonic time of the last return of freed memory to the system.
    std::atomic<double> last_trim_{-1e9};

    std::thread thread_;
};

}  // namespace qv
