/*
 * Runs an outside command through run_command and turns its CommandResult into a ToolOutput, a
 * ToolError or a plain yes or no. Both entry points pass on the same three limits and settings;
 * check and merge_stderr take effect only in run_tool, once the command has ended.
 */
#include "core/tool_run.h"

#include <fmt/format.h>

#include "core/debug.h"

namespace qv {
namespace {

std::string command_text(const std::vector<std::string>& cmd) {
    std::string text;
    for (const auto& arg : cmd) {
        if (!text.empty()) text += ' ';
        text += arg;
    }
    return text;
}

RunOptions run_options(const ToolRunOptions& options) {
    RunOptions run;
    run.timeout = options.timeout;
    run.env = options.env;
    run.max_output = options.max_output;
    return run;
}

ToolError::Kind error_kind(CommandResult::Status status) {
    switch (status) {
        case CommandResult::Status::not_found: return ToolError::Kind::not_found;
        case CommandResult::Status::timed_out: return ToolError::Kind::timed_out;
        // Every other status lands here, a completed one too, so callers rule out completion
        // first.
        default: return ToolError::Kind::failed_to_start;
    }
}

}  // namespace

ToolOutput run_tool(const std::vector<std::string>& cmd, const ToolRunOptions& options) {
    CommandResult r = run_command(cmd, run_options(options));
    if (!r.completed()) throw ToolError(error_kind(r.status), r.error);
    if (options.check && r.returncode != 0)
        throw ToolError(ToolError::Kind::exit_status,
                        fmt::format("Command '{}' returned non-zero exit status {}", command_text(cmd), r.returncode),
                        r.returncode);
    ToolOutput output;
    output.returncode = r.returncode;
    output.out = std::move(r.out);
    output.truncated = r.truncated;
    if (options.merge_stderr) {
        output.out += r.err;
        // The bound was given to the run for each stream, so the joined text can exceed it: with
        // max_output 100, 80 bytes of out and 50 of err make 130, and the last 30, from standard
        // error, are cut.
        if (output.out.size() > options.max_output) {
            output.out.resize(options.max_output);
            output.truncated = true;
        }
    } else {
        output.err = std::move(r.err);
    }
    return output;
}

bool tool_available(const std::vector<std::string>& cmd, const ToolRunOptions& options, const char* timeout_message) {
    CommandResult r = run_command(cmd, run_options(options));
    if (r.status == CommandResult::Status::timed_out && timeout_message) {
        log(timeout_message, LogLevel::error);
        return false;
    }
    return r.ok();
}

}  // namespace qv
