/*
 * Extracts the processor model from text the callers have already obtained, with "-" standing for
 * no model.
 */
#include "platform/processor.h"

#include "core/text.h"

namespace qv::platform::detail {

std::string model_from_cpuinfo(std::string_view cpuinfo) {
    std::string model = "-";
    for_each_line(cpuinfo, [&](std::string_view line) {
        if (line.substr(0, 10) != "model name") return;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;  // not a "key: value" line
        auto value = line.substr(colon + 1);
        value = value.substr(0, value.find(':'));
        // Each match overwrites the one before, so the last line wins. "model name : A: B" gives
        // "A".
        model = std::string(trim_view(value));
    });
    return model;
}

std::string model_from_identifier(const char* identifier) {
    if (!identifier || !*identifier) return "-";
    return identifier;
}

}  // namespace qv::platform::detail
