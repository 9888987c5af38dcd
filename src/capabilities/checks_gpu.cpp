// The NVIDIA GPU check, shared by the Linux and the Windows table.
#include <fmt/format.h>

#include "capabilities/checks.h"
#include "platform/nvml.h"

namespace qv {

using checks::debug_line;

// Asks NVML in three steps, loaded library, init and device count, and answers true only for at
// least one device. A failed step leaves its message as the reason.
bool PermissionProbe::can_access_gpu() {
    const nvml::Library* lib = nvml_.get();
    if (!lib || !lib->loaded()) {
        // Only an existing library object has a load error to quote.
        std::string why = lib ? lib->load_error() : std::string("no library");
        debug_line(fmt::format("_can_access_gpu: NVML library not installed: {}", why));
        set_reason(fmt::format("NVML library not installed: {}", why));
        return false;
    }
    nvml::Return rc = lib->init();
    if (rc != nvml::SUCCESS) {
        std::string message = lib->error_string(rc);
        debug_line(fmt::format("_can_access_gpu: nvmlInit failed: {}", message));
        set_reason(fmt::format("nvmlInit failed: {}", message));
        return false;
    }
    bool available = false;
    unsigned int count = 0;
    rc = lib->device_get_count(&count);
    // No early return from here on: init has succeeded, so both outcomes must reach the shutdown
    // below that pairs with it.
    if (rc != nvml::SUCCESS) {
        std::string text = lib->error_text(rc);
        debug_line(fmt::format("_can_access_gpu: exception: {}", text));
        set_reason(text);
    } else {
        available = count > 0;
        debug_line(fmt::format("_can_access_gpu: found {} GPU(s) -> {}", count, available ? "AVAILABLE" : "UNAVAILABLE"));
        // A count of 0 is a successful call but an unavailable capability, so it needs its own
        // reason.
        if (count == 0) set_reason("0 GPUs detected");
    }
    lib->shutdown();  // its result does not change the answer
    return available;
}

}  // namespace qv
