#pragma once
// Collects the agent's log lines during a test.
#include <mutex>
#include <string>
#include <vector>

#include "core/debug.h"
#include "support/secret_scan.h"

namespace qv::test {

class LogLines {
public:
    explicit LogLines(const char* level = "debug") {
        install_secret_scan();
        previous_ = current_log_level();
        set_log_level(level);
        set_log_sink([this](std::string_view line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogLines() {
        set_log_sink(nullptr);
        set_log_level(previous_);
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& text) const {
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::string previous_;
};

}  // namespace qv::test
