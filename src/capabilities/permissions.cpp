#include "capabilities/permissions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "build_config.h"
#include "core/atomic_file.h"
#include "core/debug.h"
#include "core/strings.h"
#include "core/env.h"
#include "platform/nvml.h"
#include "platform/windows_facilities.h"

namespace qv {

// --- tables -------------------------------------------------------------------

const std::vector<BannerGroup> LINUX_BANNER_GROUPS = {
    {"Core Metrics",
     {"cpu", "memory", "load_average", "io", "network", "partitions", "file_handles", "ports", "processes"}},
    {"Hardware Sensors", {"temperatures", "fans", "nvidia_gpu"}},
    {"Storage", {"smart_storage", "raid_storage", "zfs"}},
    {"Services", {"docker", "qemu", "proxmox"}},
    {"Security", {"fail2ban", "packages"}},
    {"Networking", {"snmp"}},
};

const std::vector<BannerGroup> WINDOWS_BANNER_GROUPS = {
    {"Core Metrics", {"cpu", "memory", "io", "network", "partitions", "file_handles", "ports", "processes"}},
    {"Hardware Sensors", {"temperatures", "fans", "nvidia_gpu"}},
    {"Storage", {"disk_health"}},
    {"Inventory", {"software_inventory"}},
};

const std::vector<CapabilityRow> LINUX_CAPABILITIES = {
    {"cpu", [](PermissionProbe& p) { return p._can_read("/proc/stat"); }},
    {"memory", [](PermissionProbe& p) { return p._can_read("/proc/meminfo"); }},
    {"load_average", [](PermissionProbe& p) { return p._can_read("/proc/loadavg"); }},
    {"io", [](PermissionProbe& p) { return p._can_read("/proc/diskstats"); }},
    {"network", [](PermissionProbe& p) { return p._can_read("/proc/net/dev"); }},
    {"partitions", [](PermissionProbe& p) { return p._can_read("/proc/mounts"); }},
    {"file_handles", [](PermissionProbe& p) { return p._can_read("/proc/sys/fs/file-nr"); }},
    {"ports", [](PermissionProbe& p) { return p._can_read("/proc/net/tcp"); }},
    {"processes", [](PermissionProbe& p) { return p._can_read("/proc/self/stat"); }},
    {"temperatures", [](PermissionProbe& p) { return p._can_access_hwmon(); }},
    {"fans", [](PermissionProbe& p) { return p._can_access_hwmon(); }},
    {"nvidia_gpu", [](PermissionProbe& p) { return p._can_access_gpu(); }},
    {"smart_storage", [](PermissionProbe& p) { return p._can_run_sudo("smartctl", {"--version"}); }},
    {"raid_storage", [](PermissionProbe& p) { return p._can_run_sudo("mdadm", {"--version"}); }},
    {"fail2ban", [](PermissionProbe& p) { return p._can_run_sudo("fail2ban-client", {"status"}); }},
    {"zfs", [](PermissionProbe& p) { return p._can_run_zfs(); }},
    {"docker", [](PermissionProbe& p) { return p._can_access_docker(); }},
    {"qemu", [](PermissionProbe& p) { return p._can_access_libvirt(); }},
    {"proxmox", [](PermissionProbe& p) { return p._can_access_proxmox(); }},
    {"packages", [](PermissionProbe& p) { return p._can_list_packages(); }},
    {"snmp", [](PermissionProbe& p) { return p._has_snmpget(); }},
};

const std::vector<CapabilityRow> WINDOWS_CAPABILITIES = {
    {"cpu", nullptr},
    {"memory", nullptr},
    {"io", nullptr},
    {"network", nullptr},
    {"partitions", nullptr},
    {"file_handles", nullptr},
    {"ports", nullptr},
    {"processes", nullptr},
    {"temperatures", [](PermissionProbe& p) { return p._can_query_sensors("temperatures"); }},
    {"fans", [](PermissionProbe& p) { return p._can_query_sensors("fans"); }},
    {"nvidia_gpu", [](PermissionProbe& p) { return p._can_access_gpu(); }},
    {"disk_health", [](PermissionProbe& p) { return p._can_query_wmi_storage(); }},
    {"software_inventory", [](PermissionProbe& p) { return p._can_read_uninstall_registry(); }},
};

namespace {

constexpr const char* HWMON_PATH = "/sys/class/hwmon";
constexpr const char* DOCKER_SOCKET = "/var/run/docker.sock";
constexpr std::array<const char*, 2> LIBVIRT_SOCKETS = {"/var/run/libvirt/libvirt-sock-ro",
                                                         "/var/run/libvirt/libvirt-sock"};
constexpr std::array<const char*, 5> PACKAGE_MANAGERS = {"dpkg-query", "rpm", "apk", "pacman", "synopkg"};
constexpr const char* BANNER_RULE = "============================================================";

// --- text helpers ----------------------------------------------------------------

// Decodes command output as UTF-8, dropping bytes that do not form a valid
// sequence.
std::string utf8_drop_invalid(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    const size_t n = in.size();
    auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < n) {
        unsigned char c = byte(i);
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char b = byte(i + k);
            ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        }
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            ++i;  // drop the byte that starts no valid sequence
        }
    }
    return out;
}

// Decoded and trimmed output of a command.
std::string clean_output(const std::string& raw) { return trim(utf8_drop_invalid(raw)); }

// The first `limit` characters (code points) of valid UTF-8 text.
std::string first_chars(const std::string& s, size_t limit) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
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

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

const char* py_bool(bool b) { return b ? "True" : "False"; }

template <class Range>
std::string quoted_list(const Range& items) {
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

void debug_line(const std::string& msg) { log(msg, "debug"); }

// --- file-system helpers ---------------------------------------------------------

enum class Existence { exists, missing, error };

// Whether a path exists (following links). `err` receives the errno of a
// failure other than a missing path.
Existence path_exists(const std::string& path, int& err, bool* is_dir = nullptr) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (is_dir) *is_dir = S_ISDIR(st.st_mode);
        return Existence::exists;
    }
    err = errno;
    if (err == ENOENT || err == ENOTDIR) return Existence::missing;
    return Existence::error;
}

// The operating system's access test for the process's user.
bool has_access(const std::string& path, int mode) { return ::access(path.c_str(), mode) == 0; }

// Lists a directory's entries in directory order, without "." and "..".
std::optional<std::vector<std::string>> list_dir(const std::string& path, int& err) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        err = errno;
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* ent = ::readdir(dir);
        if (!ent) {
            if (errno != 0) {
                err = errno;
                ::closedir(dir);
                return std::nullopt;
            }
            break;
        }
        std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(std::move(name));
    }
    ::closedir(dir);
    return names;
}

std::string format_seconds(double s) { return fmt::format("{:g}", s); }

}  // namespace

// --- names and hints ---------------------------------------------------------------

std::string _display_name(const std::string& cap) {
    std::string out;
    out.reserve(cap.size());
    bool in_word = false;
    for (char ch : cap) {
        char c = ch == '_' ? ' ' : ch;
        bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
        if (letter) {
            out += static_cast<char>(in_word ? std::tolower(static_cast<unsigned char>(c))
                                             : std::toupper(static_cast<unsigned char>(c)));
        } else {
            out += c;
        }
        in_word = letter;
    }
    return out;
}

const char* _capability_hint(const std::string& cap) {
    for (const auto& [name, hint] : CAPABILITY_HINTS)
        if (cap == name) return hint;
    return nullptr;
}

// --- the probe -----------------------------------------------------------------------

PermissionProbe::PermissionProbe() : PermissionProbe(ProbeOptions{}) {}

PermissionProbe::PermissionProbe(ProbeOptions options) : options_(std::move(options)) {
    windows_ = (options_.os_family ? *options_.os_family : os_family()) == "windows";
    nvml_ = options_.nvml_library.empty() ? nvml::default_library() : nvml::Library::open(options_.nvml_library);
    _probe_all();
}

PermissionProbe::~PermissionProbe() = default;

const Clock& PermissionProbe::_clock() const { return options_.clock ? *options_.clock : system_clock(); }

std::string PermissionProbe::_path_env() const {
    if (options_.env) {
        auto it = options_.env->find("PATH");
        return it == options_.env->end() ? std::string() : it->second;
    }
    const char* path = std::getenv("PATH");
    return path ? std::string(path) : std::string();
}

std::string PermissionProbe::_which(const std::string& name) const {
    // An empty PATH names no directory; it must not turn into a search of the
    // working directory.
    std::string path = _path_env();
    if (path.empty()) return {};
    return find_program(name, path);
}

RunOptions PermissionProbe::_run_options() const {
    RunOptions run;
    run.timeout = options_.command_timeout;
    run.capture_output = true;
    run.env = options_.env;  // none: the runner cleans the agent's own
    return run;
}

bool PermissionProbe::_probe(const std::string& cap_name, const std::function<bool()>& check) {
    _current_reason.reset();
    bool result = false;
    try {
        result = check();
    } catch (const std::exception& e) {
        // Checks contain their own failures; this only guards the probe.
        result = false;
        if (!_current_reason) _set_reason(e.what());
    }
    if (result) {
        _capability_reasons.erase(cap_name);
    } else if (_current_reason && !_current_reason->empty()) {
        _capability_reasons[cap_name] = *_current_reason;
    }
    return result;
}

Json PermissionProbe::_build_capabilities(const std::vector<CapabilityRow>& table) {
    Json caps = Json::object();
    for (const auto& row : table) {
        if (!row.check) {
            caps[row.name] = true;
            continue;
        }
        auto check = row.check;
        caps[row.name] = _probe(row.name, [this, check] { return check(*this); });
    }
    return caps;
}

Json PermissionProbe::_build_linux_capabilities() { return _build_capabilities(LINUX_CAPABILITIES); }

Json PermissionProbe::_build_windows_capabilities() { return _build_capabilities(WINDOWS_CAPABILITIES); }

std::string PermissionProbe::_format_unavailable(const std::string& cap, const std::string& verb) const {
    std::string text = fmt::format("Capability '{}' {}", cap, verb);
    if (const char* hint = _capability_hint(cap)) text += fmt::format(": {}", hint);
    auto it = _capability_reasons.find(cap);
    if (it != _capability_reasons.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        text += fmt::format(" ({})", it->get_ref<const std::string&>());
    return text;
}

Json PermissionProbe::_probe_all() {
    _last_probe_time = _clock().wall();
    Json old_map = capabilities;
    capabilities = windows_ ? _build_windows_capabilities() : _build_linux_capabilities();

    if (old_map.empty()) {
        for (const auto& [cap, value] : capabilities.items())
            if (!value.get<bool>()) log(_format_unavailable(cap, "unavailable"), "info");
    } else {
        for (const auto& [cap, value] : capabilities.items()) {
            auto old = old_map.find(cap);
            if (old == old_map.end() || *old == value) continue;
            if (value.get<bool>())
                log(fmt::format("Capability '{}' is now AVAILABLE", cap), "info");
            else
                log(_format_unavailable(cap, "is now UNAVAILABLE"), "info");
        }
    }
    return capabilities;
}

bool PermissionProbe::refresh_if_needed() {
    if (_clock().wall() - _last_probe_time < REPROBE_INTERVAL) return false;
    log("Re-probing capabilities...", "debug");
    _probe_all();
    return true;
}

Json PermissionProbe::force_refresh() {
    log("Force re-probing capabilities...", "info");
    _probe_all();
    return capabilities;
}

bool PermissionProbe::get(const std::string& capability, bool default_value) const {
    auto it = capabilities.find(capability);
    if (it == capabilities.end() || !it->is_boolean()) return default_value;
    return it->get<bool>();
}

Json PermissionProbe::get_all() const { return capabilities; }

Json PermissionProbe::get_reasons() const { return _capability_reasons; }

std::vector<std::string> PermissionProbe::get_available() const {
    std::vector<std::string> out;
    for (const auto& [cap, value] : capabilities.items())
        if (value.get<bool>()) out.push_back(cap);
    return out;
}

std::vector<std::string> PermissionProbe::get_unavailable() const {
    std::vector<std::string> out;
    for (const auto& [cap, value] : capabilities.items())
        if (!value.get<bool>()) out.push_back(cap);
    return out;
}

std::string PermissionProbe::banner_text() const {
    const Json caps = get_all();
    const auto& groups = windows_ ? WINDOWS_BANNER_GROUPS : LINUX_BANNER_GROUPS;
    const auto& core = groups.front().capabilities;

    std::string out;
    auto line = [&out](const std::string& text) {
        out += text;
        out += '\n';
    };
    line("");
    line(BANNER_RULE);
    line("  Quorvanta Agent - Capabilities Detection");
    line(BANNER_RULE);
    line("");
    for (const auto& group : groups) {
        line(fmt::format("  {}:", group.title));
        for (const char* cap : group.capabilities) {
            auto it = caps.find(cap);
            bool available = it != caps.end() && it->is_boolean() && it->get<bool>();
            std::string hint;
            if (!available) {
                if (const char* h = _capability_hint(cap)) hint = fmt::format(" ({})", h);
            }
            line(fmt::format("    {} {}{}", available ? "[+]" : "[-]", _display_name(cap), hint));
        }
        line("");
    }
    bool any_missing = false;
    bool beyond_core = false;
    for (const auto& [cap, value] : caps.items()) {
        if (value.get<bool>()) continue;
        any_missing = true;
        bool in_core = false;
        for (const char* c : core)
            if (cap == c) in_core = true;
        if (!in_core) beyond_core = true;
    }
    if (!any_missing)
        line("  [+] Full monitoring capabilities available");
    else if (beyond_core)
        line(std::string("  [!] Some features unavailable. See: ") + QV_DOCS_URL);
    line("");
    line(BANNER_RULE);
    line("");
    return out;
}

// --- checks ------------------------------------------------------------------------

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
        int e = errno;
        if (e != EACCES && e != EPERM) return fail_with_error(e);
        debug_line(fmt::format("_can_read: '{}' -> NOT READABLE", path));
        _set_reason(fmt::format("{} is not readable", path));
        return false;
    }
    debug_line(fmt::format("_can_read: '{}' -> READABLE", path));
    return true;
}

bool PermissionProbe::_can_run_sudo(const std::string& cmd, const std::vector<std::string>& args) {
    std::string cmd_path = _which(cmd);
    if (cmd_path.empty()) {
        debug_line(fmt::format("_can_run_sudo: '{}' not found in PATH", cmd));
        _set_reason(fmt::format("{} not found in PATH", cmd));
        return false;
    }
    std::vector<std::string> argv = {"sudo", "-n", cmd};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string full_cmd_str;
    for (const auto& a : argv) full_cmd_str += (full_cmd_str.empty() ? "" : " ") + a;
    debug_line(fmt::format("_can_run_sudo: '{}' found at {}", cmd, cmd_path));
    debug_line(fmt::format("_can_run_sudo: running '{}'", full_cmd_str));

    CommandResult result = run_command(argv, _run_options());
    if (result.status == CommandResult::Status::timed_out) {
        std::string limit = format_seconds(options_.command_timeout);
        debug_line(fmt::format("_can_run_sudo: '{}' timed out after {}s", cmd, limit));
        _set_reason(fmt::format("sudo -n {} timed out after {}s", cmd, limit));
        return false;
    }
    if (!result.completed()) {
        debug_line(fmt::format("_can_run_sudo: '{}' exception: {}", cmd, result.error));
        _set_reason(fmt::format("sudo -n {}: {}", cmd, result.error));
        return false;
    }
    std::string out = clean_output(result.out);
    std::string err = clean_output(result.err);
    debug_line(fmt::format("_can_run_sudo: '{}' returned code {}", cmd, result.returncode));
    if (!out.empty()) debug_line(fmt::format("_can_run_sudo: '{}' stdout: {}", cmd, first_chars(out, DEBUG_OUTPUT_LIMIT)));
    if (!err.empty()) debug_line(fmt::format("_can_run_sudo: '{}' stderr: {}", cmd, first_chars(err, DEBUG_OUTPUT_LIMIT)));
    bool ok = result.returncode == 0;
    debug_line(fmt::format("_can_run_sudo: '{}' -> {}", cmd, ok ? "AVAILABLE" : "UNAVAILABLE"));
    if (!ok) {
        std::string detail = err.empty() ? fmt::format("returncode {}", result.returncode) : first_line(err);
        _set_reason(fmt::format("sudo -n {}: {}", cmd, detail));
    }
    return ok;
}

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
    auto devices = list_dir(full, err);
    if (!devices) return fail_with_error(err);
    debug_line(fmt::format("_can_access_hwmon: found {} hwmon devices: {}", devices->size(), quoted_list(*devices)));

    for (const auto& device : *devices) {
        int dev_err = 0;
        auto names = list_dir(full + "/" + device, dev_err);
        if (!names) {
            debug_line(fmt::format("_can_access_hwmon: error reading {}: {}", device, errno_text(dev_err)));
            continue;
        }
        std::vector<std::string> temps;
        for (const auto& name : *names) {
            if (name.size() >= 10 && name.rfind("temp", 0) == 0 && name.compare(name.size() - 6, 6, "_input") == 0)
                temps.push_back(name);
        }
        debug_line(fmt::format("_can_access_hwmon: {} has {} temp files", device, temps.size()));
        for (const auto& name : temps) {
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

bool PermissionProbe::_can_access_gpu() {
    const nvml::Library* lib = nvml_.get();
    if (!lib || !lib->loaded()) {
        std::string why = lib ? lib->load_error() : std::string("no library");
        debug_line(fmt::format("_can_access_gpu: NVML library not installed: {}", why));
        _set_reason(fmt::format("NVML library not installed: {}", why));
        return false;
    }
    nvml::Return rc = lib->init();
    if (rc != nvml::SUCCESS) {
        std::string message = lib->error_string(rc);
        debug_line(fmt::format("_can_access_gpu: nvmlInit failed: {}", message));
        _set_reason(fmt::format("nvmlInit failed: {}", message));
        return false;
    }
    bool available = false;
    unsigned int count = 0;
    rc = lib->device_get_count(&count);
    if (rc != nvml::SUCCESS) {
        std::string text = lib->error_text(rc);
        debug_line(fmt::format("_can_access_gpu: exception: {}", text));
        _set_reason(text);
    } else {
        available = count > 0;
        debug_line(fmt::format("_can_access_gpu: found {} GPU(s) -> {}", count, available ? "AVAILABLE" : "UNAVAILABLE"));
        if (count == 0) _set_reason("0 GPUs detected");
    }
    lib->shutdown();  // its result does not change the answer
    return available;
}

bool PermissionProbe::_can_run_zfs() {
    std::string zpool_path = _which("zpool");
    if (zpool_path.empty()) {
        debug_line("_can_run_zfs: 'zpool' not found in PATH");
        _set_reason("zpool not found in PATH");
        return false;
    }
    debug_line(fmt::format("_can_run_zfs: 'zpool' found at {}", zpool_path));
    debug_line("_can_run_zfs: running 'zpool list -H'");
    CommandResult result = run_command({"zpool", "list", "-H"}, _run_options());
    if (result.status == CommandResult::Status::timed_out) {
        std::string limit = format_seconds(options_.command_timeout);
        debug_line(fmt::format("_can_run_zfs: timed out after {}s", limit));
        _set_reason(fmt::format("zpool list timed out after {}s", limit));
        return false;
    }
    if (!result.completed()) {
        debug_line(fmt::format("_can_run_zfs: exception: {}", result.error));
        _set_reason(fmt::format("zpool list: {}", result.error));
        return false;
    }
    std::string out = clean_output(result.out);
    std::string err = clean_output(result.err);
    debug_line(fmt::format("_can_run_zfs: returned code {}", result.returncode));
    if (!out.empty()) debug_line(fmt::format("_can_run_zfs: stdout: {}", first_chars(out, DEBUG_OUTPUT_LIMIT)));
    if (!err.empty()) debug_line(fmt::format("_can_run_zfs: stderr: {}", first_chars(err, DEBUG_OUTPUT_LIMIT)));
    if (result.returncode == 0) {
        debug_line("_can_run_zfs: -> AVAILABLE (returncode 0)");
        return true;
    }
    if (lower(err).find("no pools available") != std::string::npos) {
        debug_line("_can_run_zfs: -> AVAILABLE (no pools but ZFS works)");
        return true;
    }
    debug_line("_can_run_zfs: -> UNAVAILABLE");
    std::string detail = err.empty() ? fmt::format("returncode {}", result.returncode) : first_line(err);
    _set_reason(fmt::format("zpool list: {}", detail));
    return false;
}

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
    debug_line(fmt::format("_can_access_docker: readable={}, writable={}", py_bool(readable), py_bool(writable)));
    debug_line(fmt::format("_can_access_docker: -> {}", ok ? "AVAILABLE" : "UNAVAILABLE"));
    if (!ok)
        _set_reason(fmt::format("{} not accessible (readable={}, writable={})", docker_socket, py_bool(readable),
                                py_bool(writable)));
    return ok;
}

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

bool PermissionProbe::_can_access_proxmox() {
    int err = 0;
    bool is_dir = false;
    if (path_exists(_sys_path("/etc/pve"), err, &is_dir) == Existence::exists && is_dir) return true;
    if (!_which("pvesh").empty()) return true;
    _set_reason("/etc/pve missing and pvesh not in PATH");
    return false;
}

bool PermissionProbe::_has_snmpget() {
    bool found = !_which("snmpget").empty();
    debug_line(fmt::format("_has_snmpget: {}", found ? "found" : "not found"));
    if (!found) _set_reason("snmpget not found in PATH");
    return found;
}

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

static const platform::WindowsFacilities& windows_of(const ProbeOptions& options) {
    return options.windows ? *options.windows : platform::windows_facilities();
}

bool PermissionProbe::_can_query_sensors(const std::string& kind) {
    const std::string query = platform::WindowsFacilities::sensor_query_name(kind);
    platform::SensorQuery result;
    try {
        result = windows_of(options_).query_sensors(kind);
    } catch (const std::exception& e) {
        _set_reason(fmt::format("{} call failed: {}", query, e.what()));
        return false;
    } catch (...) {
        _set_reason(fmt::format("{} call failed: unknown error", query));
        return false;
    }
    switch (result.status) {
        case platform::SensorQuery::Status::unsupported:
            _set_reason(fmt::format("{} unavailable: {}", query, result.error));
            return false;
        case platform::SensorQuery::Status::failed:
            _set_reason(fmt::format("{} call failed: {}", query, result.error));
            return false;
        case platform::SensorQuery::Status::ok:
            break;
    }
    if (result.groups > 0) return true;
    _set_reason(fmt::format("{} reported no sensors", query));
    return false;
}

bool PermissionProbe::_can_query_wmi_storage() {
    std::string error;
    if (windows_of(options_).wmi_client_available(error)) return true;
    _set_reason(fmt::format("WMI client not installed: {}", error));
    return false;
}

bool PermissionProbe::_can_read_uninstall_registry() {
    const auto& win = windows_of(options_);
    std::string error;
    if (!win.registry_available(error)) {
        _set_reason(fmt::format("registry access unavailable: {}", error));
        return false;
    }
    if (win.open_local_machine_key(platform::UNINSTALL_KEY, error)) return true;
    _set_reason(fmt::format("Uninstall registry key unreadable: {}", error));
    return false;
}

// --- the process's probe ----------------------------------------------------------

PermissionProbe& get_permissions() {
    static PermissionProbe probe;
    return probe;
}

void print_capabilities_banner(const PermissionProbe& probe) {
    std::string text = probe.banner_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void print_capabilities_banner() { print_capabilities_banner(get_permissions()); }

}  // namespace qv
