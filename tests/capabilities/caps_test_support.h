#pragma once
// Shared pieces of the capability tests: the fake host tree, log capture, and
// running one check the way the probe does.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/permissions.h"
#include "core/debug.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace qv::test {

// Collects the log lines written while it lives, at the given level.
class LogCapture {
public:
    explicit LogCapture(const char* level = "debug") : old_level_(current_log_level()) {
        set_log_level(level);
        set_log_sink([this](std::string_view line) {
            std::string s(line);
            if (!s.empty() && s.back() == '\n') s.pop_back();
            // "[LEVEL][thread#N] message" -> "[LEVEL] message"
            auto level_end = s.find(']');
            auto msg_start = s.find("] ", level_end + 1);
            lines_.push_back(s.substr(0, level_end + 1) + " " + s.substr(msg_start + 2));
        });
    }
    ~LogCapture() {
        set_log_sink(nullptr);
        set_log_level(old_level_);
    }
    // Lines as "[LEVEL] message".
    const std::vector<std::string>& lines() const { return lines_; }
    std::vector<std::string> at(const std::string& level) const {
        std::vector<std::string> out;
        std::string prefix = "[" + level + "] ";
        for (const auto& l : lines_)
            if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
        return out;
    }
    bool contains(const std::string& text) const {
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    void clear() { lines_.clear(); }

private:
    std::string old_level_;
    std::vector<std::string> lines_;
};

// Runs one check the way the probe does (reason slot cleared first) and
// returns "true|reason" or "false|reason" ("<none>" when it left no reason).
inline std::string run_check(PermissionProbe& probe, const std::function<bool()>& check) {
    probe._current_reason.reset();
    bool result = check();
    return std::string(result ? "true" : "false") + "|" + probe._current_reason.value_or("<none>");
}

}  // namespace qv::test
