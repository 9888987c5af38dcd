// The uploader's requests: the request built from a body, its attempts over
// the API connection and the back-off between them.
#include <algorithm>

#include "core/debug.h"
#include "core/text.h"
#include "upload/synchronizer.h"

namespace qv {
namespace {

// Bytes of a failed reply's body quoted in its log line.
constexpr std::size_t LOGGED_BODY_BYTES = 512;

// Longest reply read from the API. A reply carries a configuration and a
// token: a few KiB, some hundred KiB with thousands of hosts or devices.
constexpr std::size_t MAX_REPLY_BYTES = 2u * 1024u * 1024u;

std::string dump_json(const Json& data) { return data.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Json Synchronizer::post(const std::string& endpoint, const Json& data) {
    if (log_enabled(LogLevel::debug)) log("Sending request to " + endpoint + ": " + dump_json(data), LogLevel::debug);
    std::string body;
    try {
        body = request_body(data);
    } catch (const std::exception& e) {
        log(std::string("Synchronizer Error: ") + e.what(), LogLevel::error);
        return nullptr;
    }
    return post_body(endpoint, body);
}

Json Synchronizer::post_body(const std::string& endpoint, const std::string& body) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = endpoint;  // completed by the API connection
    request.body = body;
    request.cancel = &cancel_;
    request.max_reply = MAX_REPLY_BYTES;
    std::string token = this->token();
    request.headers = {
        {"Content-Type", "application/json"},
        {"Content-Encoding", "gzip"},
        {"Content-Length", std::to_string(request.body.size())},
        {"Authorization", "Bearer " + token},
    };

    // Once the agent is told to end, the attempt in hand has a grace before
    // it is abandoned, and a failed one is not repeated.
    ExitGraceScope grace(exit_grace());
    int n = 0;
    for (;;) {
        upload::RequestOptions options = current_request_options();
        if (!(static_cast<double>(n) < options.retry.get<double>())) break;
        if (stopped() || should_stop()) return nullptr;
        if (n > 0 && exit_event.is_set()) return nullptr;

        std::string error;
        try {
            double started = clock_.monotonic();
            net::HttpRequest attempt = request;
            attempt.timeout = options.timeout;
            attempt.total_timeout = upload::total_timeout(options.timeout);
            std::string conn_error;
            auto reply = api_.exchange(std::move(attempt), conn_error);
            if (!reply) {
                error = conn_error.empty()
                            ? "Failed to establish connection (DNS resolution or connection setup failed)"
                            : conn_error;
            } else if (!reply->ok) {
                error = reply->error;
            } else if (!is_valid_utf8(reply->body)) {
                error = "Reply body is not valid UTF-8 (HTTP " + std::to_string(reply->status) + ")";
            } else if (reply->status == 200) {
                if (log_enabled(LogLevel::debug)) {
                    double elapsed_ms = (clock_.monotonic() - started) * 1000.0;
                    log("Sync time: " + Json(elapsed_ms).dump() + " ms", LogLevel::debug);
                }
                try {
                    Json parsed = parse_json(reply->body);
                    // The API takes samples again: the queue stops spooling them.
                    if (endpoint == "/collect") queue_.note_upload(true);
                    return parsed;
                } catch (const std::exception& e) {
                    error = "Invalid JSON in reply: " + log_safe(e.what(), LOGGED_BODY_BYTES);
                }
            } else {
                error = "HTTP " + std::to_string(reply->status) + ": " + log_safe(reply->body, LOGGED_BODY_BYTES);
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        // A refused reply (oversized, or too many values) is gone by now:
        // its memory goes back to the system instead of staying with the
        // allocator.
        release_free_memory();

        ++n;
        // The API does not take samples: with a spool, the queue writes them
        // to disk from now on instead of holding them in memory.
        if (endpoint == "/collect") queue_.note_upload(false);
        Json sleep_time = upload::backoff_wait(current_request_options().retry_interval, n, min_backoff_);
        log("Synchronizer Error: " + error, LogLevel::error);
        // Integers without a fraction, other numbers in their shortest exact form.
        log("Retrying in " + sleep_time.dump() + " seconds", LogLevel::error);
        if (wait_for_stop(sleep_time.get<double>())) return nullptr;
    }
    return nullptr;
}

}  // namespace qv
