#pragma once
// What the storage collectors share: the limits of their tools (smartctl,
// nvme-cli, mdadm, all through "sudo -n", run by core/tool_run.h) and the
// time-limited result cache each collector keeps.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/subprocess_utils.h"
#include "core/tool_run.h"

namespace qv::storage {

// Limit of an availability check ("sudo -n tool --version").
inline constexpr double TOOL_CHECK_TIMEOUT = 5.0;
// Limit of every other tool run: a drive that hangs costs at most this long.
inline constexpr double TOOL_RUN_TIMEOUT = 30.0;
// Output of a tool beyond this many bytes is not parsed.
inline constexpr std::size_t MAX_TOOL_OUTPUT = 1 << 20;
// Devices (drives or arrays) read per refresh at most.
inline constexpr std::size_t MAX_DEVICES = 256;

// How the tools are run. Tests give an environment whose PATH leads to
// fakes, and short limits.
struct ToolSettings {
    std::optional<Environment> env;  // none: get_clean_env()
    double check_timeout = TOOL_CHECK_TIMEOUT;
    double run_timeout = TOOL_RUN_TIMEOUT;
};

// The options of a tool run (settings.run_timeout, output cut to
// MAX_TOOL_OUTPUT bytes); `check`: a non-zero exit status throws ToolError.
ToolRunOptions tool_run_options(const ToolSettings& settings, bool check, bool merge_stderr = false);

// The options of an availability check (settings.check_timeout).
ToolRunOptions tool_check_options(const ToolSettings& settings);

// The last path component of a device path (/dev/sda gives sda).
std::string device_name(std::string_view device);

// A collector's result cache: the wall-clock time of the last refresh and its
// result. It answers for `ttl` seconds; a clock set back before the last
// refresh makes it stale rather than fresh for the length of the jump.
struct ResultCache {
    double timestamp = 0;
    Json data = Json::array();

    bool fresh(double now, double ttl) const { return now >= timestamp && now - timestamp < ttl; }
    void store(double now, Json result) {
        timestamp = now;
        data = std::move(result);
    }
};

}  // namespace qv::storage
