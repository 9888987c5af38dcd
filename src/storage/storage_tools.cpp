/*
 * Fills the options of a tool run from ToolSettings, with one time limit for real runs and another
 * for availability checks, and cuts device paths down to their last component.
 */
#include "storage/storage_tools.h"

namespace qv::storage {

ToolRunOptions tool_run_options(const ToolSettings& settings, bool check, bool merge_stderr) {
    ToolRunOptions options;
    options.timeout = settings.run_timeout;
    options.env = settings.env;
    options.max_output = MAX_TOOL_OUTPUT;
    options.merge_stderr = merge_stderr;
    options.check = check;
    return options;
}

ToolRunOptions tool_check_options(const ToolSettings& settings) {
    ToolRunOptions options;
    options.timeout = settings.check_timeout;
    options.env = settings.env;
    return options;
}

std::string device_name(std::string_view device) {
    // A name without a slash comes back whole, and "/dev/" gives an empty string.
    auto slash = device.rfind('/');
    return std::string(slash == std::string_view::npos ? device : device.substr(slash + 1));
}

}  // namespace qv::storage
