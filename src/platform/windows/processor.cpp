/*
 * Takes the processor's model from the registry, and from an environment variable when any step of
 * that lookup yields nothing.
 */
#include "platform/processor.h"

#include <windows.h>

#include "core/text.h"
#include "platform/windows/win32_text.h"
#include "platform/windows_registry.h"

namespace qv::platform {

std::string processor_model(const std::string&) {
    if (const WindowsRegistry* registry = windows_registry()) {
        if (auto key = registry->open_local_machine(detail::PROCESSOR_KEY)) {
            if (auto name = key->value("ProcessorNameString")) {
                // Some processors pad the name with blanks on either side.
                std::string model(trim_view(registry_value_text(*name)));
                // A name made only of blanks is empty after trimming and falls through to the
                // environment.
                if (!model.empty()) return model;
            }
        }
    }
    // The optional must stay alive through the call below, which copies the text its pointer
    // refers to.
    auto identifier = win32::environment_variable(L"PROCESSOR_IDENTIFIER");
    return detail::model_from_identifier(identifier ? identifier->c_str() : nullptr);
}

}  // namespace qv::platform
