// The checks of paths and programs (the POSIX table): system files, hwmon
// sensors, sockets, programs on PATH and the tools they run. The paths are
// asked of platform/path_access.h.
#include <cerrno>

#include <fmt/format.h>

#include "capabilities/checks.h"
#include "core/fs.h"
#include "core/text.h"
#include "platform/path_access.h"

namespace qv {

using checks::debug_line;

namespace {

// Answers capability questions about the paths, sockets and programs its callers name, with none
// of them fixed here. Path state and access rights come from platform/path_access.h, listings from
// list_dir(), programs from which(), and exit statuses from run_tool_check(). The result of
// sys_path() is what gets touched, while debug lines and reasons keep the path as given. A check
// that answers false has left a reason first, directly or through the tool run.
const char* py_bool(bool b) { return b ? "True" : "False"; }

// "['a', 'b']"
template <class Range>
std::string quoted_list(const Range& items) {
    // The quotes are added without escaping, and an empty range gives "[]".
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        out += "'";
        out += item;
        out += "'";
    }
    return out + "]";
}

using Existence = platform::PathStatus::State;

// Whether a path exists (following links). `err` receives the errno of a
// failure other than a missing path.
Existence path_exists(const std::string& path, int& err, bool* is_dir = nullptr) {
    const platform::PathStatus status = platform::path_status(path);
    // Written only when the path exists; callers that pass is_dir must set it beforehand.
    if (status.state == Existence::exists && is_dir) *is_dir = status.is_dir;
    // Left untouched for a missing path, so err means something only with the error state.
    if (status.state == Existence::error) err = status.error;
    return status.state;
}

// The separator goes in only once there is text before it: {"rpm", "apk"} with ", " gives "rpm,
// apk", and an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
    return out;
}

// The operating system's access test for the process's user.
bool has_access(const std::string& path, platform::Access access) { return platform::may_access(path, access); }

}  // namespace

// Looks the path up first and tests access second, so that a missing file, a failed lookup and a
// refusal each get their own reason.
bool PermissionProbe::can_read(const std::string& path) {
    const std::string full = sys_path(path);
    int err = 0;
    auto fail_with_error = [&](int e) {
        std::string text = errno_text(e);
        debug_line(fmt::format("_can_read: '{}' exception: {}", path, text));
        set_reason(fmt::format("{}: {}", path, text));
        return false;
    };
    switch (path_exists(full, err)) {
        case Existence::missing:
            debug_line(fmt::format("_can_read: '{}' does not exist", path));
            set_reason(fmt::format("{} does not exist", path));
            return false;
        case Existence::error:
            return fail_with_error(err);
        case Existence::exists:
            break;
    }
    // The error code comes back through e, which lives only inside this if.
    if (int e = 0; !platform::may_access(full, platform::Access::read, &e)) {
        // EACCES and EPERM are plain refusals and read "is not readable"; other codes are reported
        // by their text.
        if (e != EACCES && e != EPERM) return fail_with_error(e);
        debug_line(fmt::format("_can_read: '{}' -> NOT READABLE", path));
        set_reason(fmt::format("{} is not readable", path));
        return false;
    }
    debug_line(fmt::format("_can_read: '{}' -> READABLE", path));
    return true;
}

// sudo_command() supplies the start of the command line and args are added behind cmd. The label
// leaves args out, so reasons for different arguments of one program look alike.
bool PermissionProbe::can_run_sudo(const std::string& cmd, const std::vector<std::string>& args) {
    checks::ToolCommand command{.check = "_can_run_sudo",
                                .program = cmd,
                                .argv = sudo_command({cmd}),
                                .label = "sudo -n " + cmd,
                                .program_in_log = true};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    auto run = checks::run_tool_check(*this, command, which(cmd), run_options());
    // The tool gave no exit status; its reason is already set.
    if (!run) return false;
    return run->returncode == 0 ? run->available() : run->unavailable();
}

// Walks the devices under hwmon_path and answers true at the first temperature input that can be
// read. If none can, the reason names the directory rather than a device.
bool PermissionProbe::can_access_hwmon(const std::string& hwmon_path) {
    const std::string full = sys_path(hwmon_path);
    debug_line(fmt::format("_can_access_hwmon: checking {}", hwmon_path));
    auto fail_with_error = [&](int e) {
        std::string text = errno_text(e);
        debug_line(fmt::format("_can_access_hwmon: exception: {}", text));
        set_reason(fmt::format("{}: {}", hwmon_path, text));
        return false;
    };
    int err = 0;
    switch (path_exists(full, err)) {
        case Existence::missing:
            debug_line(fmt::format("_can_access_hwmon: {} does not exist", hwmon_path));
            set_reason(fmt::format("{} does not exist", hwmon_path));
            return false;
        case Existence::error:
            return fail_with_error(err);
        case Existence::exists:
            break;
    }
    auto devices = list_dir(full, &err);
    // err now holds the code from list_dir, not from the lookup above.
    if (!devices) return fail_with_error(err);
    debug_line(fmt::format("_can_access_hwmon: found {} hwmon devices: {}", devices->size(), quoted_list(*devices)));

    for (const auto& device : *devices) {
        int dev_err = 0;
        auto names = list_dir(full + "/" + device, &dev_err);
        // One unlistable device does not fail the check; the loop moves on to the next.
        if (!names) {
            debug_line(fmt::format("_can_access_hwmon: error reading {}: {}", device, errno_text(dev_err)));
            continue;
        }
        std::vector<std::string> temps;
        for (const auto& name : *names) {
            // The length test comes first because size() - 6 would wrap on a shorter name and make
            // compare throw. "temp2_input" has 11 characters and passes, while "temp2_crit" has
            // the needed 10 but the wrong ending.
            if (name.size() >= 10 && name.rfind("temp", 0) == 0 && name.compare(name.size() - 6, 6, "_input") == 0)
                temps.push_back(name);
        }
        debug_line(fmt::format("_can_access_hwmon: {} has {} temp files", device, temps.size()));
        for (const auto& name : temps) {
            std::string temp_path = hwmon_path + "/" + device + "/" + name;
            // sys_path() is applied to the whole plain path here, as temp_path is also what the
            // log shows.
            bool readable = has_access(sys_path(temp_path), platform::Access::read);
            debug_line(fmt::format("_can_access_hwmon: {} -> {}", temp_path, readable ? "READABLE" : "NOT READABLE"));
            if (readable) {
                debug_line("_can_access_hwmon: -> AVAILABLE (found readable sensor)");
                return true;
            }
        }
    }
    debug_line("_can_access_hwmon: -> UNAVAILABLE (no readable sensors found)");
    set_reason(fmt::format("no readable sensors under {}", hwmon_path));
    return false;
}

// For "zpool" and {"list", "-H"} the argv is {"zpool", "list", "-H"} and the label "zpool list".
// With no args the label is the program alone, which also avoids front() on an empty vector.
bool PermissionProbe::can_run_zfs(const std::string& program, const std::vector<std::string>& args) {
    // The reasons name the program and its subcommand ("zpool list").
    checks::ToolCommand command{.check = "_can_run_zfs",
                                .program = program,
                                .argv = {program},
                                .label = args.empty() ? program : program + " " + args.front()};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    auto run = checks::run_tool_check(*this, command, which(program), run_options());
    if (!run) return false;
    if (run->returncode == 0) return run->available("returncode 0");
    // A host with the ZFS tools and modules but no pool yet.
    if (lower(run->err).find("no pools available") != std::string::npos)
        return run->available("no pools but ZFS works");
    // Reached for a non-zero exit without the "no pools" text; the reason then comes from stderr
    // or the return code.
    return run->unavailable();
}

// Needs read and write access together. Only a missing socket returns early, with a shorter reason
// than the one for lacking rights.
bool PermissionProbe::can_access_docker(const std::string& docker_socket) {
    const std::string full = sys_path(docker_socket);
    debug_line(fmt::format("_can_access_docker: checking {}", docker_socket));
    int err = 0;
    if (path_exists(full, err) == Existence::missing) {
        debug_line(fmt::format("_can_access_docker: {} does not exist", docker_socket));
        set_reason(fmt::format("{} does not exist", docker_socket));
        return false;
    }
    // A path that cannot even be looked at falls through to the access tests,
    // which then report it as not accessible.
    bool readable = has_access(full, platform::Access::read);
    bool writable = has_access(full, platform::Access::write);
    bool ok = readable && writable;
    debug_line(fmt::format("_can_access_docker: readable={}, writable={}", py_bool(readable), py_bool(writable)));
    debug_line(fmt::format("_can_access_docker: -> {}", ok ? "AVAILABLE" : "UNAVAILABLE"));
    // The reason shows both rights, for example "(readable=True, writable=False)".
    if (!ok)
        set_reason(fmt::format("{} not accessible (readable={}, writable={})", docker_socket, py_bool(readable),
                                py_bool(writable)));
    return ok;
}

// Takes the first socket that exists and is readable, so the order of the list decides which one
// is logged. An empty list answers false.
bool PermissionProbe::can_access_libvirt(const std::vector<std::string>& sockets) {
    debug_line(fmt::format("_can_access_libvirt: checking socket paths: {}", quoted_list(sockets)));
    for (const std::string& path : sockets) {
        const std::string full = sys_path(path);
        int err = 0;
        if (path_exists(full, err) == Existence::missing) {
            debug_line(fmt::format("_can_access_libvirt: {} does not exist", path));
            continue;
        }
        bool readable = has_access(full, platform::Access::read);
        debug_line(fmt::format("_can_access_libvirt: {} exists, readable={}", path, py_bool(readable)));
        if (readable) {
            debug_line(fmt::format("_can_access_libvirt: -> AVAILABLE (via {})", path));
            return true;
        }
    }
    debug_line("_can_access_libvirt: -> UNAVAILABLE (no accessible sockets)");
    // Two sockets read "at A or B", so the reason follows whatever list was passed in.
    set_reason(fmt::format("no readable libvirt socket at {}", join(sockets, " or ")));
    return false;
}

// Either the directory or the program is enough, and the program is looked up only when the
// directory test fails.
bool PermissionProbe::can_access_proxmox(const std::string& dir, const std::string& program) {
    int err = 0;
    bool is_dir = false;
    // A file of that name is not accepted; is_dir keeps its false start unless the path exists.
    if (path_exists(sys_path(dir), err, &is_dir) == Existence::exists && is_dir) return true;
    if (!which(program).empty()) return true;
    set_reason(fmt::format("{} missing and {} not in PATH", dir, program));
    return false;
}

// Presence on the search path is the whole test; the program is not run. The debug tag is made
// from its name, as in "_has_snmpget: found".
bool PermissionProbe::has_program(const std::string& program) {
    bool found = !which(program).empty();
    debug_line(fmt::format("_has_{}: {}", program, found ? "found" : "not found"));
    if (!found) set_reason(fmt::format("{} not found in PATH", program));
    return found;
}

// One hit is enough and ends the loop, so later managers are not looked up. With no hit the reason
// lists the names that were tried, in the order given.
bool PermissionProbe::can_list_packages(const std::vector<std::string>& managers) {
    for (const std::string& cmd : managers) {
        if (!which(cmd).empty()) {
            debug_line(fmt::format("_can_list_packages: found '{}'", cmd));
            return true;
        }
    }
    debug_line("_can_list_packages: no supported package manager found");
    set_reason(fmt::format("no supported package manager ({})", join(managers, ", ")));
    return false;
}

}  // namespace qv
