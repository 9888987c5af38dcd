// What the Linux and the Windows runner share: the checks before a start, the
// time limit and its texts, the output bound and the Windows quoting rules.
// The process code itself is in core/linux/subprocess.cpp and
// core/windows/subprocess.cpp.
#include "core/subprocess_utils.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/deadline.h"

namespace qv::detail {

CommandResult failure(CommandResult::Status status, std::string error) {
    CommandResult r;
    r.status = status;
    r.error = std::move(error);
    return r;
}

std::optional<CommandResult> refuse_to_start(const std::vector<std::string>& cmd) {
    using Status = CommandResult::Status;
    if (cmd.empty()) return failure(Status::failed_to_start, "EINVAL: empty command");
    // Nothing is started for work that must end already.
    if (should_stop()) {
        if (exit_event.is_set())
            return failure(Status::timed_out, fmt::format("Stopped: Command '{}' was ended as the agent is stopping", cmd[0]));
        return failure(Status::timed_out, fmt::format("TimeoutExpired: Command '{}' timed out after 0 seconds", cmd[0]));
    }
    return std::nullopt;
}

void remove_loader_variables(Environment& env) {
    for (const char* name : SANITIZE_ENV_VARS) env.erase(name);
}

RunLimit::RunLimit(const RunOptions& options)
    : own_limit(options.timeout ? std::max(*options.timeout, 0.0) : 1e9),
      limit(std::min(own_limit, bounded_wait(own_limit))),
      has_deadline(options.timeout.has_value() || limit < own_limit),
      deadline(Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(has_deadline ? limit : 0.0))) {}

long long RunLimit::wait_ms() const {
    // Never longer than a look at the exit request needs.
    long long wait = static_cast<long long>(STOP_CHECK_SECONDS * 1000);
    if (!has_deadline) return wait;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return std::min<long long>(left, wait);
}

std::string RunLimit::timeout_error(const std::string& program, bool stopped, const RunOptions& options) const {
    if (stopped) return fmt::format("Stopped: Command '{}' was ended as the agent is stopping", program);
    return fmt::format("TimeoutExpired: Command '{}' timed out after {:g} seconds", program,
                       options.timeout && limit >= own_limit ? *options.timeout : std::round(limit * 10) / 10);
}

void append_bounded(std::string& sink, const char* data, std::size_t size, std::size_t max, bool& truncated) {
    std::size_t room = max > sink.size() ? max - sink.size() : 0;
    std::size_t keep = std::min(room, size);
    sink.append(data, keep);
    if (keep < size) truncated = true;
}

std::string quote_windows_argument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are doubled, and one more escapes it.
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    // Before the closing quote, too, they are doubled.
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

std::optional<std::string> windows_command_line(const std::vector<std::string>& cmd) {
    if (cmd.empty() || cmd[0].find('"') != std::string::npos) return std::nullopt;
    std::string line = "\"" + cmd[0] + "\"";
    for (std::size_t i = 1; i < cmd.size(); ++i) {
        line += ' ';
        line += quote_windows_argument(cmd[i]);
    }
    if (line.find('\0') != std::string::npos) return std::nullopt;
    return line;
}

}  // namespace qv::detail
