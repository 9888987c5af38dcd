#pragma once
// Runs outside programs from an argument vector (never through a shell), with
// the agent's environment less the dynamic-loader variables.
#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv {

inline constexpr std::array<const char*, 5> SANITIZE_ENV_VARS = {
    "LD_LIBRARY_PATH", "LD_PRELOAD", "LIBPATH", "DYLD_LIBRARY_PATH", "DYLD_FALLBACK_LIBRARY_PATH"};

// Windows programs fail to start or to find their files without these, so
// the Windows runner takes each from the agent's own environment when the
// child's environment (the caller's own included) lacks it. Names on Windows
// are matched without regard to case.
inline constexpr std::array<const char*, 6> WINDOWS_REQUIRED_ENV_VARS = {"SystemRoot", "windir", "PATHEXT",
                                                                         "COMSPEC",    "TEMP",   "TMP"};

using Environment = std::map<std::string, std::string>;

// A copy of the current process environment without SANITIZE_ENV_VARS. On
// Windows, where names know no case, each name is given in upper case (so
// env["PATH"] is the agent's "Path"), and the hidden per-drive entries whose
// names start with '=' are left out.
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
    // Exit status; on Linux -N when killed by signal N, on Windows the 32-bit
    // exit code as a signed value (an NTSTATUS such as 0xC0000005 is negative).
    int returncode = -1;
    std::string out;            // captured standard output
    std::string err;            // captured standard error
    std::string error;          // "kind: message" for the three failure outcomes
    bool truncated = false;     // a stream went past RunOptions::max_output

    bool completed() const { return status == Status::completed; }
    bool ok() const { return completed() && returncode == 0; }
};

// Starts cmd[0] (looked up on the PATH of the child's environment when it has
// no directory part), reads both outputs to the end concurrently, and waits.
// The time-out is shortened to what the thread's deadline leaves
// (core/deadline.h), and the run ends as well once should_stop() holds (the
// agent is ending): then, as on time-out, the child and everything it started
// are killed and reaped and the result is timed_out ("Stopped: ..." for the
// exit request). Nothing is started once should_stop() holds.
//
// Linux: posix_spawn; a timed child gets a process group of its own, which the
// time-out kills; standard input is the agent's.
// Windows: CreateProcessW with the argument vector quoted by the rules of
// CommandLineToArgvW (detail::windows_command_line); the child runs in a job
// object that ends the whole tree on time-out, on the exit request and when
// the run is over; standard input is the NUL device; batch files (.bat,
// .cmd) are refused, as cmd.exe would read their arguments as a command line.
CommandResult run_command(const std::vector<std::string>& cmd, const RunOptions& options = {});

// The argument vector that runs `cmd` with the rights of the system. Linux:
// through sudo, "sudo -n" first, so that a missing rule fails at once instead
// of waiting for a password that a service can never type. Windows has no
// sudo: the agent runs as a service account that holds the rights its tools
// need, so `cmd` is returned unchanged and runs directly.
std::vector<std::string> sudo_command(std::vector<std::string> cmd);

// Finds an executable program on a PATH text; empty when not found. `denied`,
// when given, tells whether a match was seen that may not be executed.
// Linux: PATH entries split at ':', the file must be executable. Windows:
// entries split at ';', a name without an extension is tried with each
// extension of the agent's PATHEXT in turn; `denied` is never set. An empty
// entry never means the working directory.
std::string find_program(const std::string& name, const std::string& path_env, bool* denied = nullptr);

// Internal pieces shared by the Linux and the Windows runner (tests reach them).
namespace detail {

CommandResult failure(CommandResult::Status status, std::string error);

// The outcome of a run that must not start: an empty command, or work that
// must end already (should_stop()); none when the run may start.
std::optional<CommandResult> refuse_to_start(const std::vector<std::string>& cmd);

// Removes SANITIZE_ENV_VARS (names matched exactly).
void remove_loader_variables(Environment& env);

// The time limit of one run: RunOptions::timeout shortened to what the
// thread's deadline leaves.
struct RunLimit {
    using Clock = std::chrono::steady_clock;
    explicit RunLimit(const RunOptions& options);

    double own_limit;        // the caller's time-out (1e9 without one)
    double limit;            // shortened to the thread's deadline
    bool has_deadline;       // a time-out or the thread's deadline applies
    Clock::time_point deadline;

    // Milliseconds to sleep before the next look at should_stop() and the
    // deadline: at most STOP_CHECK_SECONDS; 0 or less once the deadline passed.
    long long wait_ms() const;
    bool passed() const { return has_deadline && Clock::now() >= deadline; }
    // "TimeoutExpired: ..." or, for the exit request, "Stopped: ...".
    std::string timeout_error(const std::string& program, bool stopped, const RunOptions& options) const;
};

// Appends to `sink` what fits under `max`; sets `truncated` when bytes are dropped.
void append_bounded(std::string& sink, const char* data, std::size_t size, std::size_t max, bool& truncated);

// One argument quoted so that CommandLineToArgvW and the C runtime of a
// Windows program read it back unchanged: quotes only when the argument is
// empty or holds a blank, tab, newline, vertical tab or quote; inside quotes
// a quote becomes \" and the backslashes before a quote or the closing quote
// are doubled. Other backslashes pass as they are.
std::string quote_windows_argument(const std::string& arg);

// The command line of a Windows process: the program name in quotes (a
// program name is read by other rules, without backslash escapes, and can
// hold no quote), then each argument quoted by quote_windows_argument. None
// when the program name holds a quote or any text holds a NUL byte.
std::optional<std::string> windows_command_line(const std::vector<std::string>& cmd);

}  // namespace detail

}  // namespace qv
