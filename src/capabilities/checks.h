#pragma once
// What the capability checks share: their debug lines and the running of a
// tool whose outcome decides a capability. Internal to src/capabilities.
#include <optional>
#include <string>
#include <vector>

#include "capabilities/permissions.h"
#include "core/debug.h"
#include "core/subprocess_utils.h"

namespace qv::checks {

inline void debug_line(const std::string& msg) { log(msg, LogLevel::debug); }

// A tool a check runs.
struct ToolCommand {
    std::string check;              // the check, first word of each debug line ("_can_run_zfs")
    std::string program;            // what must be on PATH before anything runs ("zpool")
    std::vector<std::string> argv;  // what runs ({"zpool", "list", "-H"})
    std::string label;              // the run in reasons ("zpool list")
    bool program_in_log = false;    // the debug lines of the run name the program
};

// A tool's run that got as far as an exit status. The verdict is the check's:
// it answers with available() or unavailable().
struct ToolRun {
    int returncode = -1;
    std::string out;  // standard output, decoded as UTF-8 and trimmed
    std::string err;  // standard error, the same

    // Logs "-> AVAILABLE" (with `why` in parentheses when given); true.
    bool available(const char* why = nullptr) const;
    // Logs "-> UNAVAILABLE" and leaves the reason of the non-zero exit:
    // "{label}: {first line of stderr}", or "{label}: returncode N" when
    // stderr is empty; false.
    bool unavailable() const;

    PermissionProbe* probe = nullptr;
    std::string log_tag;  // how the run's debug lines begin
    std::string label;
};

// Runs `command` for a check of `probe`. `program_path` is where the program
// was found on the checks' PATH (empty: not found). When the tool is not
// found, times out or cannot be started, the debug lines and the reason
// ("{program} not found in PATH", "{label} timed out after {N}s",
// "{label}: {error}") are left and nullopt returned; otherwise the exit
// status and outputs are logged and returned.
std::optional<ToolRun> run_tool_check(PermissionProbe& probe, const ToolCommand& command,
                                      const std::string& program_path, const RunOptions& run);

}  // namespace qv::checks
