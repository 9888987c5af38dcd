/*
 * Supplies one shared PowerShell runner, created on first use with no environment given.
 */
#include "platform/powershell.h"

namespace qv::platform {

const PowerShell& system_powershell() {
    static const CommandPowerShell shell;
    return shell;
}

}  // namespace qv::platform
