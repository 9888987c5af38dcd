// The checks of the Linux table: system files, sensors, sockets and tools.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "capabilities/checks.h"
#include "core/fs.h"
#include "core/text.h"

namespace qv {

using checks::debug_line;

namespace {

// Decides the Linux capabilities from stat and access calls on system paths, from a search for
// programs, or from the exit status of a tool. A path goes through _sys_path() before it is
// touched, while debug lines and reasons show the plain path. A check that answers false has left
// a reason, either by _set_reason() here or, for the tools, through run_tool_check() and
// unavailable().
constexpr const char* HWMON_PATH = "/sys/class/hwmon";
constexpr const char* DOCKER_SOCKET = "/var/run/docker.sock";
// Tried in this order, and the first readable one ends the search. The reason in
// _can_access_libvirt names entries 0 and 1 by index, so a further path has to be added there as
// well.
constexpr std::array<const char*, 2> LIBVIRT_SOCKETS = {"/var/run/libvirt/libvirt-sock-ro",
                                                         "/var/run/libvirt/libvirt-sock"};
// The reason in _can_list_packages spells these names out again, so the two must change together.
constexpr std::array<const char*, 5> PACKAGE_MANAGERS = {"dpkg-query", "rpm", "apk", "pacman", "synopkg"};

const char* py_bool(bool b) { return b ? "True" : "False"; }

// "['a', 'b']"
template <class Range>
std::string quoted_list(const Range& items) {
    // Items are not escaped, and an empty range gives "[]".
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

// Keeps a failed lookup apart from a missing path, because the checks report the two differently.
enum class Existence { exists, missing, error };

// Whether a path exists (following links). `err` receives the errno of a
// failure other than a missing path.
Existence path_exists(const std::string& path, int& err, bool* is_dir = nullptr) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (is_dir) *is_dir = S_ISDIR(st.st_mode);
        return Existence::exists;
    }
    // errno is saved at once, before another call can overwrite it.
    err = errno;
    // ENOTDIR means that a parent in the path is not a directory, so the path cannot exist and
    // counts as missing.
    if (err == ENOENT || err == ENOTDIR) return Existence::missing;
    return Existence::error;
}

// The operating system's access test for the process's user.
bool has_access(const std::string& path, int mode) { return ::access(path.c_str(), mode) == 0; }

}  // namespace

// Tells four outcomes apart: missing, lookup failed, permission refused and readable. The first
// three each leave a reason of their own.
bool PermissionProbe::_can_read(const std::string& path) {
    const std::string full = _sys_path(path);
    int err = 0;
    auto fail_with_error = [&](int e) {
        std::string text = errno_text(e);
        debug_line(fmt::format("_can_read: '{}' exception: {}", path, text));
        _set_reason(fmt::format("{}: {}", path, text));
        return false;
    };
    switch (path_exists(full, err)) {
        case Existence::missing:
            debug_line(fmt::format("_can_read: '{}' does not exist", path));
            _set_reason(fmt::format("{} does not exist", path));
            return false;
        case Existence::error:
            return fail_with_error(err);
        case Existence::exists:
            break;
    }
    if (::access(full.c_str(), R_OK) != 0) {
        // Saved before the formatting and logging below, which may change errno.
        int e = errno;
        // Only a refusal is called "not readable"; another error, such as EIO, is reported by its
        // own text.
        if (e != EACCES && e != EPERM) return fail_with_error(e);
        debug_line(fmt::format("_can_read: '{}' -> NOT READABLE", path));
        _set_reason(fmt::format("{} is not readable", path));
        return false;
    }
    debug_line(fmt::format("_can_read: '{}' -> READABLE", path));
    return true;
}

// With -n sudo fails instead of asking for a password, so the check cannot hang at a prompt. For
// cmd "zpool" and args {"list"} it runs "sudo -n zpool list", while the label stays "sudo -n
// zpool".
bool PermissionProbe::_can_run_sudo(const std::string& cmd, const std::vector<std::string>& args) {
    checks::ToolCommand command{.check = "_can_run_sudo",
                                .program = cmd,
                                .argv = {"sudo", "-n", cmd},
                                .label = "sudo -n " + cmd,
                                .program_in_log = true};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    // The program looked up is cmd, not sudo, so a missing cmd is reported by name before anything
    // runs.
    auto run = checks::run_tool_check(*this, command, _which(cmd), _run_options());
    // There is no exit status to judge, and run_tool_check has already left the reason.
    if (!run) return false;
    return run->returncode == 0 ? run->available() : run->unavailable();
}

// One readable temperature file on one device is enough; the search stops there. A missing or
// unlistable top directory ends the check with its own reason.
bool PermissionProbe::_can_access_hwmon() {
    const std::string hwmon_path = HWMON_PATH;
    const std::string full = _sys_path(hwmon_path);
    debug_line(fmt::format("_can_access_hwmon: checking {}", hwmon_path));
    auto fail_with_error = [&](int e) {
        std::string text = errno_text(e);
        debug_line(fmt::format("_can_access_hwmon: exception: {}", text));
        _set_reason(fmt::format("{}: {}", hwmon_path, text));
        return false;
    };
    int err = 0;
    switch (path_exists(full, err)) {
        case Existence::missing:
            debug_line(fmt::format("_can_access_hwmon: {} does not exist", hwmon_path));
            _set_reason(fmt::format("{} does not exist", hwmon_path));
            return false;
        case Existence::error:
            return fail_with_error(err);
        case Existence::exists:
            break;
    }
    auto devices = list_dir(full, &err);
    if (!devices) return fail_with_error(err);
    debug_line(fmt::format("_can_access_hwmon: found {} hwmon devices: {}", devices->size(), quoted_list(*devices)));

    for (const auto& device : *devices) {
        int dev_err = 0;
        auto names = list_dir(full + "/" + device, &dev_err);
        // A device that cannot be listed is logged and skipped, since another one may still have a
        // readable sensor.
        if (!names) {
            debug_line(fmt::format("_can_access_hwmon: error reading {}: {}", device, errno_text(dev_err)));
            continue;
        }
        std::vector<std::string> temps;
        for (const auto& name : *names) {
            // 10 is the length of "temp" plus "_input". Testing it first keeps size() - 6 from
            // wrapping below zero on short names. "temp1_input" (11 characters) passes,
            // "temp1_max" (9) does not.
            if (name.size() >= 10 && name.rfind("temp", 0) == 0 && name.compare(name.size() - 6, 6, "_input") == 0)
                temps.push_back(name);
        }
        debug_line(fmt::format("_can_access_hwmon: {} has {} temp files", device, temps.size()));
        for (const auto& name : temps) {
            // Built from the plain path for the log; _sys_path() is applied again for the access
            // test.
            std::string temp_path = hwmon_path + "/" + device + "/" + name;
            bool readable = has_access(_sys_path(temp_path), R_OK);
            debug_line(fmt::format("_can_access_hwmon: {} -> {}", temp_path, readable ? "READABLE" : "NOT READABLE"));
            if (readable) {
                debug_line("_can_access_hwmon: -> AVAILABLE (found readable sensor)");
                return true;
            }
        }
    }
    debug_line("_can_access_hwmon: -> UNAVAILABLE (no readable sensors found)");
    _set_reason(fmt::format("no readable sensors under {}", hwmon_path));
    return false;
}

// Exit status 0 means available. A non-zero exit counts as well when stderr says that there are no
// pools, compared in lower case; other failures go through unavailable().
bool PermissionProbe::_can_run_zfs() {
    checks::ToolCommand command{
        .check = "_can_run_zfs", .program = "zpool", .argv = {"zpool", "list", "-H"}, .label = "zpool list"};
    auto run = checks::run_tool_check(*this, command, _which("zpool"), _run_options());
    if (!run) return false;
    if (run->returncode == 0) return run->available("returncode 0");
    // A host with the ZFS tools and modules but no pool yet.
    if (lower(run->err).find("no pools available") != std::string::npos)
        return run->available("no pools but ZFS works");
    return run->unavailable();
}

// The socket must be both readable and writable, as connecting to a Unix socket on Linux takes
// write permission.
bool PermissionProbe::_can_access_docker() {
    const std::string docker_socket = DOCKER_SOCKET;
    const std::string full = _sys_path(docker_socket);
    debug_line(fmt::format("_can_access_docker: checking {}", docker_socket));
    int err = 0;
    if (path_exists(full, err) == Existence::missing) {
        debug_line(fmt::format("_can_access_docker: {} does not exist", docker_socket));
        _set_reason(fmt::format("{} does not exist", docker_socket));
        return false;
    }
    // A path that cannot even be looked at falls through to the access tests,
    // which then report it as not accessible.
    bool readable = has_access(full, R_OK);
    bool writable = has_access(full, W_OK);
    bool ok = readable && writable;
    // Both results are logged and put in the reason, so that it shows which of the two rights is
    // lacking.
    debug_line(fmt::format("_can_access_docker: readable={}, writable={}", py_bool(readable), py_bool(writable)));
    debug_line(fmt::format("_can_access_docker: -> {}", ok ? "AVAILABLE" : "UNAVAILABLE"));
    if (!ok)
        _set_reason(fmt::format("{} not accessible (readable={}, writable={})", docker_socket, py_bool(readable),
                                py_bool(writable)));
    return ok;
}

// Read access alone is enough here, unlike for Docker. A lookup error other than a missing path
// does not skip the socket; the access test then decides.
bool PermissionProbe::_can_access_libvirt() {
    debug_line(fmt::format("_can_access_libvirt: checking socket paths: {}", quoted_list(LIBVIRT_SOCKETS)));
    for (const char* path : LIBVIRT_SOCKETS) {
        const std::string full = _sys_path(path);
        int err = 0;
        if (path_exists(full, err) == Existence::missing) {
            debug_line(fmt::format("_can_access_libvirt: {} does not exist", path));
            continue;
        }
        bool readable = has_access(full, R_OK);
        debug_line(fmt::format("_can_access_libvirt: {} exists, readable={}", path, py_bool(readable)));
        if (readable) {
            debug_line(fmt::format("_can_access_libvirt: -> AVAILABLE (via {})", path));
            return true;
        }
    }
    debug_line("_can_access_libvirt: -> UNAVAILABLE (no accessible sockets)");
    _set_reason(fmt::format("no readable libvirt socket at {} or {}", LIBVIRT_SOCKETS[0], LIBVIRT_SOCKETS[1]));
    return false;
}

// Either sign is enough: the directory /etc/pve or the program pvesh.
bool PermissionProbe::_can_access_proxmox() {
    int err = 0;
    bool is_dir = false;
    // is_dir is set only for a path that exists, so it must start as false. A plain file at this
    // path does not count.
    if (path_exists(_sys_path("/etc/pve"), err, &is_dir) == Existence::exists && is_dir) return true;
    if (!_which("pvesh").empty()) return true;
    _set_reason("/etc/pve missing and pvesh not in PATH");
    return false;
}

// Only looks the program up and does not run it.
bool PermissionProbe::_has_snmpget() {
    bool found = !_which("snmpget").empty();
    debug_line(fmt::format("_has_snmpget: {}", found ? "found" : "not found"));
    if (!found) _set_reason("snmpget not found in PATH");
    return found;
}

// One manager found is enough. None is run, and the order decides only which name is logged.
bool PermissionProbe::_can_list_packages() {
    for (const char* cmd : PACKAGE_MANAGERS) {
        if (!_which(cmd).empty()) {
            debug_line(fmt::format("_can_list_packages: found '{}'", cmd));
            return true;
        }
    }
    debug_line("_can_list_packages: no supported package manager found");
    _set_reason("no supported package manager (dpkg-query, rpm, apk, pacman, synopkg)");
    return false;
}

}  // namespace qv
