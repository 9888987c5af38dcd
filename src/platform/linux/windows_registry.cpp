#include "platform/windows_registry.h"

namespace qv::platform {

// The registry is a Windows facility: there is none to read here.
const WindowsRegistry* windows_registry() { return nullptr; }

}  // namespace qv::platform
