#include "platform/windows_handles.h"

namespace qv::platform {

// The performance counters of PDH are a Windows facility: none here.
PdhApi* system_pdh() { return nullptr; }

}  // namespace qv::platform
