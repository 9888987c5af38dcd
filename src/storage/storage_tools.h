#pragma once
// What the storage collectors share: how their tools (smartctl, nvme-cli,
// mdadm, all through sudo) are run and bounded, and the time-limited result
// cache each collector keeps.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/subprocess_utils.h"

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

// A tool run that did not give a usable result: not found, not started,
// timed out, or (where the caller checks it) a non-zero exit status.
struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ToolOutput {
    int returncode = 0;
    std::string out;  // standard output (with standard error after it when merged)
};

// Runs `cmd` with settings.run_timeout. Throws ToolError when the run does not
// complete, or when `check` is set and the exit status is not 0. The output is
// cut to MAX_TOOL_OUTPUT bytes.
ToolOutput run_tool(const std::vector<std::string>& cmd, const ToolSettings& settings, bool check,
                    bool merge_stderr = false);

// Runs `cmd` (an availability check) with settings.check_timeout: true exactly
// when it exits with status 0. A time-out logs `timeout_message` at level
// error; any other failure is silent.
bool tool_available(const std::vector<std::string>& cmd, const ToolSettings& settings,
                    const char* timeout_message);

// The last path component of a device path (/dev/sda gives sda).
std::string device_name(std::string_view device);

// The text before the first line feed, trimmed.
std::string first_line(std::string_view text);

// The lines of a text (split at line feeds; a carriage return before the line
// feed is dropped; no empty last line for a text that ends with a line feed).
std::vector<std::string_view> split_lines(std::string_view text);

// Fields of a line split at runs of white space.
std::vector<std::string_view> split_fields(std::string_view line);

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
