#include "platform/windows_registry.h"

namespace qv::platform {

std::string registry_value_text(const RegistryValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return std::to_string(std::get<std::uint64_t>(value));
}

}  // namespace qv::platform
