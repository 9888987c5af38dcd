/*
 * Runs a command text by handing a fixed PowerShell argument vector to the command runner, with
 * the caller's time limit and the stored environment.
 */
#include "platform/powershell.h"

namespace qv::platform {

std::vector<std::string> powershell_command(const std::string& command) {
    // -Command stays last because PowerShell takes what follows it as command text.
    return {POWERSHELL_PROGRAM, "-NoProfile", "-NonInteractive", "-Command", command};
}

CommandResult CommandPowerShell::run(const std::string& command, double timeout) const {
    RunOptions options;
    options.timeout = timeout;
    options.env = env_;
    return run_command(powershell_command(command), options);
}

}  // namespace qv::platform
