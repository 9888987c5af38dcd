#include "platform/processor.h"

#include <cstdlib>

namespace qv::platform {

std::string processor_model(const std::string&) {
    return detail::model_from_identifier(std::getenv("PROCESSOR_IDENTIFIER"));
}

}  // namespace qv::platform
