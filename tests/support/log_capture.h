#pragma once
// Collects the agent's log lines while it lives.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/debug.h"
#include "support/secret_scan.h"

namespace qv::test {

// The lines logged while the object lives, as written: "[LEVEL][thread#N]
// message\n". The level is set to `level` for that time (std::nullopt keeps
// the level the test set) and restored at the end. Lines may come from any
// thread.
class LogLines {
public:
    explicit LogLines(std::optional<LogLevel> level = LogLevel::debug) : previous_(current_log_level()) {
        install_secret_scan();
        if (level) set_log_level(*level);
        set_log_sink([this](std::string_view line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    // The level by its name ("debug" ... "critical").
    explicit LogLines(const char* level) : LogLines(parse_log_level(level).value_or(LogLevel::info)) {}
    ~LogLines() {
        set_log_sink(nullptr);
        set_log_level(previous_);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // All lines as one text.
    std::string all() const {
        std::string out;
        for (const auto& l : lines()) out += l;
        return out;
    }
    // The messages of the lines at one level (without the "[LEVEL][thread#N] "
    // head and the line end), in order. `tag` as the line writes it: "DEBUG".
    std::vector<std::string> at(std::string_view tag) const {
        std::vector<std::string> out;
        const std::string head = "[" + std::string(tag) + "][";
        for (const auto& l : lines()) {
            if (l.rfind(head, 0) != 0) continue;
            auto start = l.find("] ", head.size());
            std::string message = start == std::string::npos ? "" : l.substr(start + 2);
            if (!message.empty() && message.back() == '\n') message.pop_back();
            out.push_back(std::move(message));
        }
        return out;
    }
    std::vector<std::string> at(LogLevel level) const {
        std::string tag(log_level_name(level));
        for (auto& c : tag) c = static_cast<char>(c - 'a' + 'A');
        return at(tag);
    }
    bool contains(std::string_view text) const { return count(text) > 0; }
    // Lines that contain `text`.
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    LogLevel previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace qv::test
