#pragma once
// The processor identification text of a Windows host.
#include <string>

namespace qv::platform {

// The text Windows gives to identify the processor (the PROCESSOR_IDENTIFIER
// of the system environment, e.g. "Intel64 Family 6 Model 158 Stepping 10,
// GenuineIntel"); empty when it is not set.
std::string windows_processor_identifier();

}  // namespace qv::platform
