#include "storage/storage_tools.h"

#include <fmt/format.h>

#include "core/debug.h"
#include "core/text.h"

namespace qv::storage {
namespace {

std::string command_text(const std::vector<std::string>& cmd) {
    std::string text;
    for (const auto& arg : cmd) {
        if (!text.empty()) text += ' ';
        text += arg;
    }
    return text;
}

}  // namespace

ToolOutput run_tool(const std::vector<std::string>& cmd, const ToolSettings& settings, bool check, bool merge_stderr) {
    RunOptions options;
    options.timeout = settings.run_timeout;
    options.env = settings.env;
    CommandResult r = run_command(cmd, options);
    if (!r.completed()) throw ToolError(r.error);
    if (check && r.returncode != 0)
        throw ToolError(fmt::format("Command '{}' returned non-zero exit status {}", command_text(cmd), r.returncode));
    ToolOutput output;
    output.returncode = r.returncode;
    output.out = std::move(r.out);
    if (merge_stderr) output.out += r.err;
    if (output.out.size() > MAX_TOOL_OUTPUT) output.out.resize(MAX_TOOL_OUTPUT);
    return output;
}

bool tool_available(const std::vector<std::string>& cmd, const ToolSettings& settings, const char* timeout_message) {
    RunOptions options;
    options.timeout = settings.check_timeout;
    options.env = settings.env;
    CommandResult r = run_command(cmd, options);
    if (r.status == CommandResult::Status::timed_out) {
        log(timeout_message, "error");
        return false;
    }
    return r.ok();
}

std::string device_name(std::string_view device) {
    auto slash = device.rfind('/');
    return std::string(slash == std::string_view::npos ? device : device.substr(slash + 1));
}

std::string first_line(std::string_view text) { return trim(text.substr(0, text.find('\n'))); }

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !space(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

}  // namespace qv::storage
