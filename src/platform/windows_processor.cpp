/*
 * Copies the processor text from this process's environment, checking first for getenv's null.
 */
#include "platform/windows_processor.h"

#include <cstdlib>

namespace qv::platform {

std::string windows_processor_identifier() {
    const char* value = std::getenv("PROCESSOR_IDENTIFIER");
    return value ? std::string(value) : std::string();
}

}  // namespace qv::platform
