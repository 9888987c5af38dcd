#pragma once
// One run of an outside tool for a collector: a time limit, a bound on the
// output kept, standard error merged or apart, and the exit status checked
// when the caller asks. Built on run_command (argument vectors, never a
// shell); a privileged run passes sudo_command(...) as `cmd`.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/subprocess_utils.h"

namespace qv {

// A tool run that gave no usable result.
struct ToolError : std::runtime_error {
    enum class Kind {
        not_found,        // the program is not on the PATH
        timed_out,        // killed at the time limit
        failed_to_start,  // could not be started
        exit_status,      // completed with a non-zero status (only with `check`)
    };
    ToolError(Kind kind, const std::string& message, int returncode = -1)
        : std::runtime_error(message), kind(kind), returncode(returncode) {}
    Kind kind;
    int returncode;  // the exit status for exit_status; -1 otherwise
};

struct ToolRunOptions {
    std::optional<double> timeout;    // seconds; none: no limit
    std::optional<Environment> env;  // none: get_clean_env()
    // Bytes of output kept (of `out`, merged or not, and of `err`); the rest
    // is read and dropped.
    std::size_t max_output = DEFAULT_MAX_OUTPUT;
    bool merge_stderr = false;  // standard error appended to `out`, `err` left empty
    bool check = false;         // a non-zero exit status throws ToolError(exit_status)
};

struct ToolOutput {
    int returncode = 0;  // exit status; -N when killed by signal N
    std::string out;     // standard output (with standard error after it when merged)
    std::string err;     // standard error when not merged
    bool truncated = false;  // output went past max_output
};

// Runs `cmd` and waits for it. Throws ToolError when the run does not
// complete (not found, not started, timed out: the message is
// CommandResult::error) or, with `check`, when the exit status is not 0
// (message "Command '<cmd joined by spaces>' returned non-zero exit status N").
ToolOutput run_tool(const std::vector<std::string>& cmd, const ToolRunOptions& options = {});

// Runs `cmd` (an availability check such as "sudo -n tool --version"): true
// exactly when it exits with status 0. A time-out logs `timeout_message` at
// level error when one is given; any other failure is silent. Never throws.
bool tool_available(const std::vector<std::string>& cmd, const ToolRunOptions& options,
                    const char* timeout_message = nullptr);

}  // namespace qv
