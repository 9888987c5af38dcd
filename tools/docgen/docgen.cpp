/*
 * Turns the collectors' descriptor table into text for operators: a sudoers file, a Markdown table
 * of capabilities, and a README with that table spliced in. sudoers() takes the registry's tool
 * lines that need sudo, groups them by program and writes a command alias per program plus a rule
 * naming the aliases. capability_table() makes a row per capability, phrasing its checks through
 * checked_by() and collecting its commands through capability_sudo_lines(). Both spell commands
 * with command_text(). The functions return strings and leave reading and writing files to the
 * caller.
 */
#include "docgen.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include "platform/windows_facilities.h"

namespace qv::docgen {

namespace {

// The programs the sudo rules name, where Debian installs them; mdadm also
// where older releases did.
const std::array<SudoProgram, 4> SUDO_PROGRAMS = {{
    {"smartctl", "QV_SMARTCTL", {"/usr/sbin"}},
    {"nvme", "QV_NVME", {"/usr/sbin"}},
    {"mdadm", "QV_MDADM", {"/usr/sbin", "/sbin"}},
    {"fail2ban-client", "QV_FAIL2BAN", {"/usr/bin"}},
}};

// Emitted verbatim ahead of the rules. It ends with one newline and each block sudoers() appends
// starts with another, which makes the blank line between them.
constexpr std::string_view SUDOERS_HEADER =
    "# sudo rules of the Quorvanta agent (account \"quorvanta\").\n"
    "#\n"
    "# Exactly the command lines its collectors and capability checks run, as\n"
    "# root and without a password. Device and jail names are matched by regular\n"
    "# expressions without blanks, so no further option or argument can be\n"
    "# added to an allowed command line; device names are limited to the\n"
    "# families smartctl --scan and /proc/mdstat name.\n"
    "#\n"
    "# Local additions belong in a file of their own under /etc/sudoers.d: this\n"
    "# one is the package's (a conffile), and a changed copy is asked about on\n"
    "# every upgrade.\n";

constexpr std::string_view NONE = "–";

std::string command_text(const ToolLine& line) {
    std::string out(line.program);
    if (!line.args.empty()) out += " " + std::string(line.args);
    return out;
}

// Adds no escaping: a '|' inside a check, group or command is escaped when the finished text
// passes through cell().
std::string code(std::string_view text) { return "`" + std::string(text) + "`"; }

// A table cell: a '|' would end it.
std::string cell(std::string_view text) {
    std::string out;
    for (char c : text) {
        // "a|b" becomes "a\|b". Markdown tables are split into cells before code spans are read,
        // so the backslash is needed between backticks too.
        if (c == '|') out += '\\';
        out += c;
    }
    return out.empty() ? std::string(NONE) : out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// How the probe decides `check`, as a clause.
std::string check_text(const CapabilityCheck& check) {
    using Kind = CapabilityCheck::Kind;
    // Among the kinds, only absent gives an empty text, which checked_by() takes to mean that the
    // system has no such check. There is no default label, so a compiler can warn about a kind
    // without a case; such a kind would reach the empty return at the end and be shown as absent.
    switch (check.kind) {
        case Kind::absent:
            return "";
        case Kind::always:
            return "always";
        case Kind::readable:
            return code(check.path) + " can be read";
        case Kind::sudo_tool:
            return code("sudo -n " + command_text(check.tool)) + " exits with 0";
        case Kind::hwmon:
            return "a temperature input under " + code(check.path) + " can be read";
        case Kind::gpu:
            return "NVML initialises and lists a device";
        case Kind::zfs:
            return code(command_text(check.tool)) + " exits with 0 or finds no pools (run directly, not through sudo)";
        case Kind::socket_rw:
            return code(check.path) + " can be read and written";
        case Kind::socket_read:
            return code(check.path) + " or " + code(check.path2) + " can be read";
        case Kind::dir_or_program:
            return code(check.path) + " exists or " + code(check.program) + " is on the PATH";
        case Kind::program:
            return code(check.program) + " is on the PATH";
        case Kind::any_program: {
            std::vector<std::string> names;
            for (std::size_t i = 0; i < check.program_count; ++i) names.push_back(code(check.programs[i]));
            return "one of " + joined(names, ", ") + " is on the PATH";
        }
        // Here path holds the name of a sensor query, not a file: "fans" gives "always missing
        // (the system has no fans sensor query)".
        case Kind::sensors:
            // Windows reads its ACPI thermal zones; it has no query of fans.
            if (check.path == "temperatures")
                return "a thermal zone of the counter " + code(platform::THERMAL_ZONE_COUNTER) +
                       " reports a temperature";
            return "always missing (the system has no " + std::string(check.path) + " sensor query)";
        case Kind::wmi_storage:
            return "the WMI client for the Storage namespace loads";
        case Kind::uninstall_registry:
            return "the registry's Uninstall key opens";
    }
    return "";
}

// How the probe decides `capability`, on POSIX systems and on Windows.
std::string checked_by(const Capability& capability) {
    const std::string posix = check_text(capability.posix);
    const std::string windows = check_text(capability.windows);
    if (posix.empty()) return "Windows only: " + windows;
    if (windows.empty()) return posix + "; not on Windows";
    if (capability.windows.kind == CapabilityCheck::Kind::always) return posix + "; always on Windows";
    // The rendered texts are compared, not the descriptors, so two checks that read the same are
    // merged into one clause.
    if (windows == posix) return posix + " (also on Windows)";
    return posix + "; on Windows: " + windows;
}

std::string group_text(const Capability& capability) {
    if (capability.group.empty()) return "";
    std::string out = code(capability.group);
    if (!capability.group_note.empty()) out += " (" + std::string(capability.group_note) + ")";
    return out;
}

// "`smartctl --version`, `--scan`; `nvme version`": the program once per group.
std::string sudo_text(const std::vector<ToolLine>& lines) {
    // The two vectors run in parallel: commands[i] holds the code spans for programs[i], in order
    // of first appearance.
    std::vector<std::string> programs;
    std::vector<std::vector<std::string>> commands;
    for (const ToolLine& line : lines) {
        // A line's shown text replaces its arguments in the table only; sudoers() writes the real
        // arguments.
        const std::string_view args = line.shown.empty() ? line.args : line.shown;
        auto found = std::find(programs.begin(), programs.end(), std::string(line.program));
        if (found == programs.end()) {
            programs.emplace_back(line.program);
            commands.push_back({code(command_text({line.program, args}))});
        } else {
            commands[found - programs.begin()].push_back(code(args));
        }
    }
    std::vector<std::string> groups;
    for (const auto& group : commands) groups.push_back(joined(group, ", "));
    return joined(groups, "; ");
}

// Ignores shown, so lines that differ only there count as one and the first one's wording is kept.
bool same_line(const ToolLine& a, const ToolLine& b) {
    return a.program == b.program && a.args == b.args && a.sudo == b.sudo;
}

}  // namespace

// An unlisted program gets an empty alias, which tells sudoers() to derive one, and is assumed to
// be in /usr/sbin.
SudoProgram sudo_program(std::string_view program) {
    for (const SudoProgram& known : SUDO_PROGRAMS)
        if (known.program == program) return known;
    return {program, {}, {"/usr/sbin"}};
}

std::string sudoers(const CollectorTable& table) {
    // The sudo lines, grouped by program in the order the programs appear.
    std::vector<std::string_view> programs;
    // lines[i] belongs to programs[i]; both must grow together.
    std::vector<std::vector<ToolLine>> lines;
    for (const ToolLine& line : registry_tool_lines(table)) {
        if (!line.sudo) continue;
        auto found = std::find(programs.begin(), programs.end(), line.program);
        if (found == programs.end()) {
            programs.push_back(line.program);
            lines.push_back({line});
        } else {
            lines[found - programs.begin()].push_back(line);
        }
    }
    std::string out(SUDOERS_HEADER);
    std::vector<std::string> aliases;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const SudoProgram where = sudo_program(programs[i]);
        std::string alias(where.alias);
        if (alias.empty()) {
            alias = "QV_";
            // "foo-bar" becomes QV_FOO_BAR, as sudoers alias names allow only upper-case letters,
            // digits and underscores. Other characters pass through, so a program name must not
            // contain any. The cast to unsigned char is needed because toupper is undefined for
            // negative values.
            for (char c : programs[i]) alias += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        aliases.push_back(alias);
        const std::string lead = "Cmnd_Alias " + alias + " = ";
        std::vector<std::string> commands;
        // sudo matches the full path, so each command is repeated for each directory: three mdadm
        // lines give six entries, the /usr/sbin ones first.
        for (std::string_view directory : where.directories)
            for (const ToolLine& line : lines[i]) commands.push_back(std::string(directory) + "/" + command_text(line));
        // The backslash continues the alias on the next line, indented to the width of the lead:
        // 21 blanks for "Cmnd_Alias QV_NVME = ".
        out += "\n" + lead + joined(commands, ", \\\n" + std::string(lead.size(), ' ')) + "\n";
    }
    // Without an alias the rule would have no command after NOPASSWD, which sudo rejects as a
    // syntax error, so it is left out.
    if (!aliases.empty()) out += "\nquorvanta ALL = (root) NOPASSWD: " + joined(aliases, ", ") + "\n";
    return out;
}

// Gathers the capability's own check commands first, then the tools of the collectors it gates,
// dropping repeats. Gates are compared by address, so pass the registered object: a copy would
// match no collector.
std::vector<ToolLine> capability_sudo_lines(const Capability& capability, const CollectorTable& table) {
    std::vector<ToolLine> candidates = {capability.posix.tool, capability.windows.tool};
    for (const CollectorDescriptor* collector : table)
        if (collector->gate == &capability)
            candidates.insert(candidates.end(), collector->tools.begin(), collector->tools.end());
    std::vector<ToolLine> out;
    for (const ToolLine& line : candidates) {
        if (!line.sudo || line.program.empty()) continue;
        if (std::none_of(out.begin(), out.end(), [&line](const ToolLine& have) { return same_line(have, line); }))
            out.push_back(line);
    }
    return out;
}

std::string capability_table(const CollectorTable& table) {
    CapabilityList capabilities = registry_capabilities(table);
    // Stable, so capabilities of equal rank keep the registry's order and the generated table does
    // not change between runs.
    std::stable_sort(capabilities.begin(), capabilities.end(),
                     [](const Capability* a, const Capability* b) { return a->rank < b->rank; });
    std::string out =
        "| Capability | Hint when missing | Checked by | Group | sudo rule (`/etc/sudoers.d/quorvanta-agent`) | Package |\n"
        "|---|---|---|---|---|---|\n";
    for (const Capability* cap : capabilities) {
        // The order must match the six columns of the header above.
        const std::vector<std::string> cells = {
            code(cap->name),
            cell(cap->hint),
            cell(checked_by(*cap)),
            cell(group_text(*cap)),
            cell(sudo_text(capability_sudo_lines(*cap, table))),
            cell(cap->package),
        };
        out += "| " + joined(cells, " | ") + " |\n";
    }
    return out;
}

std::string with_capability_table(const std::string& readme, const std::string& table) {
    // Finds a marker only where it fills a whole line, so a mention within a sentence is passed
    // over. A carriage return after the marker also prevents a match.
    auto line_of = [&readme](std::string_view marker, std::size_t from) {
        for (std::size_t at = readme.find(marker, from); at != std::string::npos; at = readme.find(marker, at + 1)) {
            const bool starts = at == 0 || readme[at - 1] == '\n';
            const std::size_t end = at + marker.size();
            if (starts && (end == readme.size() || readme[end] == '\n')) return at;
        }
        return std::string::npos;
    };
    const std::size_t begin = line_of(TABLE_BEGIN, 0);
    if (begin == std::string::npos)
        throw std::runtime_error("README.md has no line " + std::string(TABLE_BEGIN));
    // Just past the marker's newline; the minimum covers a marker that ends the file without one.
    const std::size_t body = std::min(readme.size(), begin + TABLE_BEGIN.size() + 1);
    // Searching from body ignores an end marker that stands before the begin marker.
    const std::size_t end = line_of(TABLE_END, body);
    if (end == std::string::npos)
        throw std::runtime_error("README.md has no line " + std::string(TABLE_END) + " after " + std::string(TABLE_BEGIN));
    // Both marker lines are kept, so the result can be processed again. The table must end with a
    // newline, as capability_table() ensures, or the end marker would no longer start a line.
    return readme.substr(0, body) + table + readme.substr(end);
}

}  // namespace qv::docgen
