/*
 * Turns messages into tagged lines and writes them to a sink or standard output, with an optional
 * tap that also sees lines the level would drop. Level, sink and tap sit in one process-wide state
 * behind a mutex, while the capture of error messages belongs to each thread and needs no lock.
 * Timing takes the same path: log_timing() writes at debug level, so its lines appear only where
 * debug lines do.
 */
#include "core/debug.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace qv {
namespace {

// The mutex guards the other three members. log() calls sink and tap while holding it, so neither
// may call back into log(), log_enabled() or the setters: the mutex is not recursive.
struct LogState {
    std::mutex mutex;
    LogLevel level = LogLevel::info;
    std::function<void(std::string_view)> sink;
    std::function<void(LogLevel, std::string_view)> tap;
};

LogState& state() {
    // Built on first use, so code that logs during static initialization finds it ready.
    static LogState s;
    return s;
}

std::atomic<bool> g_timing{false};

// A plain pointer: a thread_local with a destructor crashes at thread exit
// in mingw-w64's static runtime (its TLS storage is freed first). A thread
// that ends during a capture leaves its lines unreleased.
thread_local std::vector<std::string>* t_capture = nullptr;

}  // namespace

// Indexed by the numeric value of LogLevel, as is LEVEL_TAGS: the order must match the enum.
constexpr std::string_view LEVEL_NAMES[] = {"debug", "info", "warn", "error", "critical"};
constexpr std::string_view LEVEL_TAGS[] = {"DEBUG", "INFO", "WARN", "ERROR", "CRITICAL"};

std::optional<LogLevel> parse_log_level(std::string_view name) {
    for (int i = 0; i < 5; ++i)
        if (LEVEL_NAMES[i] == name) return static_cast<LogLevel>(i);
    return std::nullopt;
}

std::string_view log_level_name(LogLevel level) { return LEVEL_NAMES[static_cast<int>(level)]; }

void set_log_level(LogLevel level) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.level = level;
}

void set_log_level(std::string_view name) { set_log_level(parse_log_level(name).value_or(LogLevel::info)); }

LogLevel current_log_level() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.level;
}

void set_log_sink(std::function<void(std::string_view)> sink) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sink = std::move(sink);
}

void log(std::string_view message, LogLevel level) noexcept {
    try {
        auto& s = state();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // A tap forces the formatting even for a line below the level; the inner test then
            // keeps that line from the normal output.
            if (level >= s.level || s.tap) {
                std::string line =
                    fmt::format("[{}][thread#{}] {}\n", LEVEL_TAGS[static_cast<int>(level)], detail::thread_id(), message);
                if (s.tap) s.tap(level, line);
                if (level < s.level) {
                    // Built for the tap alone.
                } else if (s.sink) {
                    s.sink(line);
                } else {
                    std::fwrite(line.data(), 1, line.size(), stdout);
                    std::fflush(stdout);
                }
            }
        }
        // Stores the bare message without tag or thread id, and does so even when the configured
        // level is critical and no line was written.
        if (level == LogLevel::error && t_capture) t_capture->emplace_back(message);
    } catch (...) {
        // Logging never fails towards its caller.
    }
}

bool log_enabled(LogLevel level) noexcept {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return level >= s.level || static_cast<bool>(s.tap);
}

void set_log_tap(std::function<void(LogLevel, std::string_view)> tap) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.tap = std::move(tap);
}

// The limit applies to the input: escapes and the length note can make the result longer. With a
// limit of 2, the three bytes of "aé" are cut back to "a", giving "a... (3 bytes)".
std::string log_safe(std::string_view text, std::size_t max_bytes) {
    std::size_t cut = std::min(text.size(), max_bytes);
    // Never end inside a UTF-8 sequence.
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out;
    out.reserve(cut + 16);
    for (std::size_t i = 0; i < cut; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
        else if (c == 0xC2 && i + 1 < cut && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
        } else out += static_cast<char>(c);
    }
    if (cut < text.size()) out += fmt::format("... ({} bytes)", text.size());
    return out;
}

// Captures do not nest: a second start discards the lines gathered so far.
void start_log_capture() {
    delete t_capture;
    t_capture = new std::vector<std::string>();
}

std::vector<std::string> stop_log_capture() {
    if (!t_capture) return {};
    std::vector<std::string> out = std::move(*t_capture);
    delete t_capture;
    t_capture = nullptr;
    return out;
}

void set_timing_enabled(bool on) { g_timing.store(on); }
bool timing_enabled() { return g_timing.load(); }

std::string render_result(const Json& value) {
    // Replaces invalid UTF-8 instead of throwing, so odd text in a result cannot break the timing
    // line.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void log_timing(const std::string& name, std::chrono::steady_clock::duration elapsed, const std::string& result) {
    double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    // Rounds first because the format alone takes halves to the even number: 2.5 ms shows as 3,
    // not 2.
    log(fmt::format("{} ({:.0f} ms): {}", name, std::round(ms), result), LogLevel::debug);
}

// The switch is read once here, so the destructor never uses an unset start time if timing is
// turned on meanwhile.
DebugScope::DebugScope(std::string name) : name_(std::move(name)), active_(timing_enabled()) {
    if (active_) start_ = std::chrono::steady_clock::now();
}

DebugScope::~DebugScope() {
    if (active_) log_timing(name_, std::chrono::steady_clock::now() - start_, result_);
}

}  // namespace qv
