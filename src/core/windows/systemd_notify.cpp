#include "core/systemd_notify.h"

namespace qv {

// Windows has no systemd: the service manager learns of the agent's state
// from the service control handler instead.
bool sd_notify(const std::string&) { return false; }

double watchdog_beat_seconds() { return 0; }

}  // namespace qv
