// The uploader: its thread, the queue loop and the state it shares with the
// agent loop. Requests are built and sent in synchronizer_post.cpp, replies
// taken over in synchronizer_reply.cpp.
#include "upload/synchronizer.h"

#include <algorithm>
#include <chrono>

#include "core/debug.h"
#include "core/env.h"

namespace qv {

// An unset option falls back to its default here. The clock and the queue are held by reference,
// so both must outlive this object. `config_` starts with the initial configuration and is
// therefore never null, which lets readers dereference a snapshot unchecked.
Synchronizer::Synchronizer(std::string token, SynchronizationQueue& queue, std::shared_ptr<StaticData> static_data,
                           SynchronizerOptions options)
    : api_(options.api_url ? *options.api_url : api_url(), std::move(options.ca_bundle_path),
           std::move(options.resolver), std::move(options.local_resolver)),
      token_path_(options.token_path ? *options.token_path : config_dir() + "/TOKEN"),
      clock_(options.clock ? *options.clock : system_clock()),
      min_backoff_(options.min_backoff),
      queue_(queue),
      static_data_(std::move(static_data)),
      token_(std::move(token)),
      config_(std::make_shared<const Json>(upload::initial_config())) {}

Synchronizer::~Synchronizer() {
    if (thread_.joinable()) {
        stop();
        // The flag has to be set before this marker is queued: a thread that took the marker first
        // would find stopped() false and wait again.
        queue_.put(Json());  // wakes a thread that waits for an item
        thread_.join();
    }
}

void Synchronizer::start() {
    // A thread stays joinable until it is joined, so a second call does nothing even when run()
    // has already returned.
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void Synchronizer::stop() {
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        // Changed under the mutex so that a waiter between testing its predicate and falling
        // asleep cannot miss the notification.
        stop_flag_ = true;
        cancel_ = true;
    }
    stop_cv_.notify_all();
}

void Synchronizer::join() {
    if (thread_.joinable()) thread_.join();
}

double Synchronizer::exit_grace() const {
    return std::min(current_request_options().timeout, upload::MAX_EXIT_GRACE);
}

void Synchronizer::finish(Deadline by) {
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        // A later call can only shorten the grace: with 2 s left, a call asking for 5 s leaves 2
        // s.
        finish_by_ = finishing_ ? finish_by_.earliest(by) : by;
        finishing_ = true;
    }
    stop_cv_.notify_all();
}

void Synchronizer::finish_and_join() {
    if (thread_.joinable()) {
        std::unique_lock<std::mutex> lock(stop_mutex_);
        // Without an earlier finish() the deadline is already due, so the thread gets no grace.
        // The lock ends with this block because stop() takes the same mutex.
        const Deadline by = finishing_ ? finish_by_ : Deadline::after(0);
        stop_cv_.wait_until(lock, by.when(), [this] { return ended_; });
    }
    stop();
    join();
}

bool Synchronizer::stopped() const {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    return stop_flag_;
}

bool Synchronizer::wait_for_stop(double seconds) {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    // Written as a negation so that NaN, too, returns without waiting.
    if (!(seconds > 0)) return stop_flag_ || finishing_;
    auto wait = std::chrono::duration<double>(std::min(seconds, upload::MAX_WAIT_SECONDS));
    // True means that the end was asked for and post_body() gives up; false means that the wait
    // ran out and the next attempt may start.
    return stop_cv_.wait_for(lock, std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait),
                             [this] { return stop_flag_ || finishing_; });
}

std::string Synchronizer::token() const {
    std::lock_guard<std::mutex> lock(config_lock_);
    return token_;
}

ConfigPtr Synchronizer::config_snapshot() const {
    // Only the pointer is copied under the lock. The object behind it is never modified, so the
    // caller reads it unlocked, even after apply_reply() has swapped in another.
    std::lock_guard<std::mutex> lock(config_lock_);
    return config_;
}

Json Synchronizer::config() const { return *config_snapshot(); }

upload::RequestOptions Synchronizer::current_request_options() const {
    return upload::request_options_of(*config_snapshot());
}

void Synchronizer::run() {
    // An exception leaving the thread body would terminate the process, so a failure is logged and
    // the loop still starts.
    try {
        send_metrics(config_request());
    } catch (const std::exception& e) {
        log(std::string("Synchronizer Error: ") + e.what(), LogLevel::error);
    }
    while (!stopped()) {
        // A queued item, or a spooled sample when a spool is attached.
        QueueItem item = queue_.take_item();
        if (!item.body) {  // the stop marker
            std::lock_guard<std::mutex> lock(stop_mutex_);
            // After finish() the marker ends the loop; otherwise it only wakes the thread, and the
            // loop condition decides.
            if (finishing_) break;
            continue;
        }
        // Stays false when send_queued() throws, so settle() treats the item as not accepted.
        bool accepted = false;
        try {
            accepted = send_queued(*item.body);
        } catch (const std::exception& e) {
            log(std::string("Synchronizer Error: ") + e.what(), LogLevel::error);
        }
        // With a spool: an accepted spooled sample is removed from it, a
        // live sample that was given up is written to it.
        queue_.settle(item, accepted);
    }
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        ended_ = true;
    }
    stop_cv_.notify_all();
}

ConfigPtr Synchronizer::get_config() {
    ConfigPtr config = config_snapshot();
    auto enabled = config->find("enabled");
    // A missing or null `enabled` means no configuration has arrived. The request then runs on the
    // caller's thread, retries and waits included, and may still leave the configuration without
    // it.
    if (enabled == config->end() || enabled->is_null()) {
        send_metrics(config_request());
        config = config_snapshot();
    }
    return config;
}

// The reply goes to the caller as it is; unlike send_metrics(), this changes neither token nor
// configuration.
Json Synchronizer::send_packages(const Json& data) { return post("/packages", data); }

void Synchronizer::send_metrics(const Json& data) { apply_reply(post("/collect", data)); }

bool Synchronizer::send_queued(const std::string& body) {
    if (log_enabled(LogLevel::debug)) {
        std::string text;
        try {
            text = request_text(body);
        } catch (const std::exception& e) {
            text = std::string("(unreadable: ") + e.what() + ")";
        }
        log("Sending request to /collect: " + text, LogLevel::debug);
    }
    Json reply = post_body("/collect", body);
    // Read before the reply is moved away. A reply whose configuration apply_reply() ignores still
    // counts as accepted.
    const bool accepted = !reply.is_null();
    apply_reply(std::move(reply));
    return accepted;
}

}  // namespace qv
