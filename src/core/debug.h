#pragma once
// Logging and the timing wrapper used around every collector.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace qv {

// The levels of a log line, ranked from 0 (debug) to 4 (critical).
enum class LogLevel { debug = 0, info = 1, warn = 2, error = 3, critical = 4 };

// The level of a name ("debug" ... "critical"), or nullopt for another text.
std::optional<LogLevel> parse_log_level(std::string_view name);
// The lower-case name of a level ("warn").
std::string_view log_level_name(LogLevel level);

// The configured level.
void set_log_level(LogLevel level);
// The same from a name (the LOG_LEVEL setting): an unknown name logs as
// "info" would.
void set_log_level(std::string_view name);
LogLevel current_log_level();

// Writes "[LEVEL][thread#TID] message" to standard output when `level` ranks at
// or above the configured level, and appends the message to the calling
// thread's capture when `level` is exactly error. Never throws.
void log(std::string_view message, LogLevel level = LogLevel::info) noexcept;

// Whether a line at `level` would be written (the capture of error lines
// aside): lets a caller skip formatting a line nobody will see.
bool log_enabled(LogLevel level) noexcept;

// Text from outside made fit for one log line: at most `max_bytes` bytes of
// it (cut at a character boundary, with the full length noted), control
// characters (C0, DEL and C1) escaped as \n, \r, \t or \xNN / \u00NN, so
// that it can neither break the line nor drive a terminal.
std::string log_safe(std::string_view text, std::size_t max_bytes);

// Per-thread capture of error lines (see log()).
void start_log_capture();
std::vector<std::string> stop_log_capture();

// Where log lines go (standard output by default). Tests may redirect it;
// passing nullptr restores standard output.
void set_log_sink(std::function<void(std::string_view line)> sink);

// A second, level-blind reader of the log for checks that must see every
// line: while a tap is set, every log() call at any level is formatted and
// handed to it (besides the usual output by level), and log_enabled() answers
// true, so that lines built only for the debug level are built too. Nothing
// is set in the agent itself; nullptr removes the tap.
void set_log_tap(std::function<void(LogLevel level, std::string_view line)> tap);

// Whether timing lines are written: true in dry-run mode. Set once at start.
void set_timing_enabled(bool on);
bool timing_enabled();

// One-line rendering of a value for timing lines.
std::string render_result(const Json& value);

// Scope form of the timing wrapper: in dry-run mode logs
// "{name} ({ms} ms): {result}" at debug level when the scope ends, also when
// it is left by an exception. Outside dry-run mode it does nothing.
class DebugScope {
public:
    explicit DebugScope(std::string name);
    ~DebugScope();
    DebugScope(const DebugScope&) = delete;
    DebugScope& operator=(const DebugScope&) = delete;
    void set_result(std::string text) { result_ = std::move(text); }

private:
    std::string name_;
    std::string result_ = "null";
    bool active_;
    std::chrono::steady_clock::time_point start_;
};

void log_timing(const std::string& name, std::chrono::steady_clock::duration elapsed, const std::string& result);

// Function form: debug("name", f) returns a callable with f's arguments and
// result. Outside dry-run mode it just calls f.
template <class F>
auto debug(std::string name, F f) {
    return [name = std::move(name), f = std::move(f)](auto&&... args) -> decltype(auto) {
        using R = decltype(f(std::forward<decltype(args)>(args)...));
        if (!timing_enabled()) return f(std::forward<decltype(args)>(args)...);
        auto start = std::chrono::steady_clock::now();
        if constexpr (std::is_void_v<R>) {
            f(std::forward<decltype(args)>(args)...);
            log_timing(name, std::chrono::steady_clock::now() - start, "null");
        } else {
            R result = f(std::forward<decltype(args)>(args)...);
            std::string text;
            if constexpr (std::is_convertible_v<const R&, Json>) text = render_result(Json(result));
            else text = "<value>";
            log_timing(name, std::chrono::steady_clock::now() - start, text);
            return result;
        }
    };
}

namespace detail {
// The system's id of the calling thread, as the log lines show it
// ("[thread#N]"); one implementation per system.
long thread_id();
}  // namespace detail

}  // namespace qv
