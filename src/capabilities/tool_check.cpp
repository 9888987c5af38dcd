/*
 * Runs one tool for a capability check and turns the outcome into debug lines and a reason.
 * run_tool_check() returns nullopt, with the reason already set, when the program has no path, the
 * command times out or it does not complete. Otherwise it returns a ToolRun whatever the exit
 * code, and sets no reason. The verdict is then given through available() or unavailable(), which
 * log under the same tag. unavailable() writes its reason through the probe pointer the ToolRun
 * carries, so the probe must outlive it.
 */
#include <fmt/format.h>

#include "capabilities/checks.h"
#include "core/text.h"

namespace qv::checks {
namespace {

// Decoded and trimmed output of a command.
std::string clean_output(const std::string& raw) { return trim(utf8_drop_invalid(raw)); }

// The first `limit` characters (code points) of valid UTF-8 text.
std::string first_chars(const std::string& s, size_t limit) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut never
        // splits one: "aéb" with limit 2 is cut at byte 3 and gives "aé".
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == limit) return s.substr(0, i);
            ++chars;
        }
    }
    return s;
}

std::string first_line(const std::string& s) {
    size_t end = s.find_first_of("\r\n\v\f");
    return end == std::string::npos ? s : s.substr(0, end);
}

std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    // Arguments are joined without quoting, which is enough for the debug line this text is for.
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
}

}  // namespace

std::optional<ToolRun> run_tool_check(PermissionProbe& probe, const ToolCommand& command,
                                      const std::string& program_path, const RunOptions& run) {
    // The path is only tested and logged; what runs is `command.argv`.
    if (program_path.empty()) {
        debug_line(fmt::format("{}: '{}' not found in PATH", command.check, command.program));
        probe.set_reason(fmt::format("{} not found in PATH", command.program));
        return std::nullopt;
    }
    debug_line(fmt::format("{}: '{}' found at {}", command.check, command.program, program_path));
    debug_line(fmt::format("{}: running '{}'", command.check, joined(command.argv)));

    const std::string tag =
        command.program_in_log ? fmt::format("{}: '{}'", command.check, command.program) : command.check + ":";
    CommandResult result = run_command(command.argv, run);
    if (result.status == CommandResult::Status::timed_out) {
        // The format drops needless zeros: 5.0 is shown as "5", 2.5 as "2.5".
        std::string limit = fmt::format("{:g}", run.timeout.value_or(0));
        debug_line(fmt::format("{} timed out after {}s", tag, limit));
        probe.set_reason(fmt::format("{} timed out after {}s", command.label, limit));
        return std::nullopt;
    }
    if (!result.completed()) {
        debug_line(fmt::format("{} exception: {}", tag, result.error));
        probe.set_reason(fmt::format("{}: {}", command.label, result.error));
        return std::nullopt;
    }
    ToolRun out;
    out.returncode = result.returncode;
    // Invalid bytes are dropped before anything is cut or logged, because first_chars() relies on
    // valid UTF-8.
    out.out = clean_output(result.out);
    out.err = clean_output(result.err);
    out.probe = &probe;
    out.log_tag = tag;
    out.label = command.label;
    debug_line(fmt::format("{} returned code {}", tag, out.returncode));
    if (!out.out.empty()) debug_line(fmt::format("{} stdout: {}", tag, first_chars(out.out, DEBUG_OUTPUT_LIMIT)));
    if (!out.err.empty()) debug_line(fmt::format("{} stderr: {}", tag, first_chars(out.err, DEBUG_OUTPUT_LIMIT)));
    return out;
}

bool ToolRun::available(const char* why) const {
    debug_line(why ? fmt::format("{} -> AVAILABLE ({})", log_tag, why) : fmt::format("{} -> AVAILABLE", log_tag));
    return true;
}

bool ToolRun::unavailable() const {
    debug_line(fmt::format("{} -> UNAVAILABLE", log_tag));
    // Only the first line of the error output goes into the reason, to keep it to one line; with
    // no error output, exit code 1 gives "returncode 1" after the label.
    std::string detail = err.empty() ? fmt::format("returncode {}", returncode) : first_line(err);
    probe->set_reason(fmt::format("{}: {}", label, detail));
    return false;
}

}  // namespace qv::checks
