#pragma once
// Runs outside programs from an argument vector (never through a shell), with
// the agent's environment less the dynamic-loader variables.
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv {

inline constexpr std::array<const char*, 5> SANITIZE_ENV_VARS = {
    "LD_LIBRARY_PATH", "LD_PRELOAD", "LIBPATH", "DYLD_LIBRARY_PATH", "DYLD_FALLBACK_LIBRARY_PATH"};

using Environment = std::map<std::string, std::string>;

// A copy of the current process environment without SANITIZE_ENV_VARS.
Environment get_clean_env();

inline constexpr std::size_t DEFAULT_MAX_OUTPUT = 16u << 20;

struct RunOptions {
    std::optional<double> timeout;       // seconds; none: no limit
    bool capture_output = true;          // false: the child writes to our stdout/stderr
    std::optional<Environment> env;      // none: get_clean_env()
    // Bytes kept of each captured stream; the rest is read and dropped, so
    // the child never blocks on a full pipe and its output cannot grow the
    // agent without bound.
    std::size_t max_output = DEFAULT_MAX_OUTPUT;
};

struct CommandResult {
    enum class Status { completed, not_found, timed_out, failed_to_start };
    Status status = Status::failed_to_start;
    int returncode = -1;        // exit status; -N when killed by signal N
    std::string out;            // captured standard output
    std::string err;            // captured standard error
    std::string error;          // "kind: message" for the three failure outcomes
    bool truncated = false;     // a stream went past RunOptions::max_output

    bool completed() const { return status == Status::completed; }
    bool ok() const { return completed() && returncode == 0; }
};

// Starts cmd[0] (looked up on the PATH of the child's environment when it has
// no '/'), reads both outputs to the end concurrently, and waits. The time-out
// is shortened to what the thread's deadline leaves (core/deadline.h), and
// the run ends as well once should_stop() holds (the agent is ending): then,
// as on time-out, the child's whole process group is killed and reaped and
// the result is timed_out ("Stopped: ..." for the exit request). Nothing is
// started once should_stop() holds.
CommandResult run_command(const std::vector<std::string>& cmd, const RunOptions& options = {});

// The argument vector that runs `cmd` as root through sudo: "sudo -n" first,
// so that a missing rule fails at once instead of waiting for a password that
// a service can never type.
std::vector<std::string> sudo_command(std::vector<std::string> cmd);

// Finds an executable program on a PATH text; empty when not found. `denied`,
// when given, tells whether a match was seen that may not be executed.
std::string find_program(const std::string& name, const std::string& path_env, bool* denied = nullptr);

}  // namespace qv
