#pragma once
// PowerShell, the Windows shell through which the agent asks the storage
// management provider about physical disks. A Windows build runs the real
// program through the command runner; every other build has a stand-in that
// answers "not available".
#include <optional>
#include <string>
#include <vector>

#include "core/subprocess_utils.h"

namespace qv::platform {

inline constexpr const char* POWERSHELL_PROGRAM = "powershell";

// The argument vector that runs `command` as one PowerShell command text.
std::vector<std::string> powershell_command(const std::string& command);

class PowerShell {
public:
    virtual ~PowerShell() = default;
    // Runs `command` with a time limit (seconds). Outcomes other than a
    // completed run (not found, time-out, failed start) come back as the
    // command runner reports them; nothing is thrown.
    virtual CommandResult run(const std::string& command, double timeout) const = 0;
};

// PowerShell started through the command runner (program looked up on the
// PATH of `env`; none: the agent's clean environment).
class CommandPowerShell final : public PowerShell {
public:
    explicit CommandPowerShell(std::optional<Environment> env = std::nullopt) : env_(std::move(env)) {}
    CommandResult run(const std::string& command, double timeout) const override;

private:
    std::optional<Environment> env_;
};

// The PowerShell of the system the agent runs on.
const PowerShell& system_powershell();

}  // namespace qv::platform
