// What the uploader asks the API for its configuration, and what a /collect
// reply changes: the per-host token and the shared configuration.
#include <malloc.h>

#include "core/debug.h"
#include "core/text.h"
#include "upload/synchronizer.h"
#include "upload/token_file.h"

namespace qv {
namespace {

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

void Synchronizer::apply_reply(Json reply) {
    if (reply.is_null()) return;
    if (!reply.is_object()) {
        log("Reply from /collect is not a JSON object; configuration unchanged", LogLevel::error);
        return;
    }
    if (auto t = reply.find("token"); t != reply.end()) {
        auto problem = t->is_string() ? upload::token_problem(t->get_ref<const std::string&>())
                                      : std::optional<std::string>("not a text");
        if (!problem) {
            swap_token(t->get<std::string>());
        } else {
            log("Ignoring per-host token from /collect: " + *problem, LogLevel::error);
        }
    }
    auto c = reply.find("config");
    if (c == reply.end() || !c->is_object()) {
        log("Reply from /collect holds no configuration object; configuration unchanged", LogLevel::error);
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

void Synchronizer::swap_token(const std::string& new_token) {
    log("Received per-host token, saving...", LogLevel::info);
    {
        std::lock_guard<std::mutex> lock(config_lock_);
        token_ = new_token;
    }
    if (upload::save_token(token_path_, new_token)) log("Token swapped successfully", LogLevel::info);
}

}  // namespace qv
