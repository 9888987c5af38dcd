/*
 * Keeps one process-wide list of secrets and searches text for them, failing the running test on a
 * match. Log lines arrive through a tap and other text through a direct call; both go through the
 * same search under one mutex. A secret is found only in text checked after it was registered.
 */
#include "support/secret_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/debug.h"

namespace qv::test {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::string> secrets;
    std::atomic<std::size_t> hits{0};
    std::once_flag installed;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::string shown(std::string_view line) {
    std::string out(line.substr(0, 300));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

void register_secret(std::string_view secret) {
    if (secret.size() < MIN_SECRET_LENGTH) return;
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (std::find(r.secrets.begin(), r.secrets.end(), secret) == r.secrets.end()) r.secrets.emplace_back(secret);
}

// Returns copies, so the lock is released before a caller reports the failure. The log tap comes
// through here on each line, so code holding this mutex must not log, or it would deadlock.
std::vector<std::string> secrets_in(std::string_view text) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::string> found;
    for (const auto& s : r.secrets)
        if (text.find(s) != std::string_view::npos) found.push_back(s);
    return found;
}

void expect_no_secret(std::string_view text, std::string_view where) {
    for (const auto& s : secrets_in(text)) {
        // Counts once per secret found, while the log tap counts once per line however many it
        // holds.
        registry().hits.fetch_add(1);
        ADD_FAILURE() << "a registered secret (" << s.size() << " bytes, starting \"" << s.substr(0, 2)
                      << "\") appears in " << where;
    }
}

void install_secret_scan() {
    auto& r = registry();
    std::call_once(r.installed, [] {
        set_log_tap([](LogLevel level, std::string_view line) {
            auto found = secrets_in(line);
            if (found.empty()) return;
            registry().hits.fetch_add(1);
            // The line itself is not repeated: it holds the secret.
            ADD_FAILURE() << "a registered secret (" << found.front().size() << " bytes) appears in a log line at level "
                          << log_level_name(level) << ": " << shown(line).substr(0, 24) << "...";
        });
    });
}

std::size_t secret_lines_seen() { return registry().hits.load(); }

}  // namespace qv::test
