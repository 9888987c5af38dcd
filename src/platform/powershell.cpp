#include "platform/powershell.h"

namespace qv::platform {

std::vector<std::string> powershell_command(const std::string& command) {
    return {POWERSHELL_PROGRAM, "-NoProfile", "-NonInteractive", "-Command", command};
}

CommandResult CommandPowerShell::run(const std::string& command, double timeout) const {
    RunOptions options;
    options.timeout = timeout;
    options.env = env_;
    return run_command(powershell_command(command), options);
}

namespace {

// This build has no PowerShell: every run reports the program as not found.
class UnavailablePowerShell final : public PowerShell {
public:
    CommandResult run(const std::string&, double) const override {
        CommandResult r;
        r.status = CommandResult::Status::not_found;
        r.error = "PowerShell is not available on this platform";
        return r;
    }
};

}  // namespace

const PowerShell& system_powershell() {
#if defined(_WIN32)
    static const CommandPowerShell shell;
#else
    static const UnavailablePowerShell shell;
#endif
    return shell;
}

}  // namespace qv::platform
