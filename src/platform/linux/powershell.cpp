#include "platform/powershell.h"

namespace qv::platform {
namespace {

// This system has no PowerShell: every run reports the program as not found.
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
    static const UnavailablePowerShell shell;
    return shell;
}

}  // namespace qv::platform
