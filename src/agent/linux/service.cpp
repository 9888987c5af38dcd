#include "agent/service.h"

namespace qv {

// systemd starts the agent as a plain process (its notifications are
// core/systemd_notify.h): never started by a service manager in the sense of
// a control dispatcher, so the caller runs the agent as from a console.
std::optional<int> run_as_service(const std::function<int()>&) { return std::nullopt; }

}  // namespace qv
