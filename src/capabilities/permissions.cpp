// The capability tables and the probe that runs them: the maps of
// capabilities and reasons, the log lines of the first probe and of changes,
// and the re-probe. The checks live in checks_*.cpp, the banner in banner.cpp.
#include "capabilities/permissions.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/policy.h"
#include "platform/nvml.h"

namespace qv {

// Null entries and capabilities with an absent check on this system are skipped. Of two entries
// with the same address or the same name the first one in the list wins, whatever their ranks.
CapabilityList capabilities_on(const CapabilityList& all, Systems system) {
    CapabilityList out;
    for (const Capability* cap : all) {
        if (!cap || !cap->exists_on(system)) continue;
        bool seen = false;
        for (const Capability* have : out) seen = seen || have == cap || have->name == cap->name;
        if (!seen) out.push_back(cap);
    }
    // The sort is stable, so capabilities of equal rank keep the order in which the list stated
    // them, and the map's order does not change between runs.
    std::stable_sort(out.begin(), out.end(), [](const Capability* a, const Capability* b) { return a->rank < b->rank; });
    return out;
}

// The POSIX table is walked first, so a capability that exists on both systems appears once, at
// its POSIX place. The returned views point at the text the capabilities refer to, so that text
// must outlive the result.
std::vector<std::pair<std::string_view, std::string_view>> capability_hints(const CapabilityList& all) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    auto add = [&out](const CapabilityList& caps) {
        for (const Capability* cap : caps) {
            if (cap->hint.empty()) continue;
            bool seen = false;
            for (const auto& [name, hint] : out) seen = seen || name == cap->name;
            if (!seen) out.emplace_back(cap->name, cap->hint);
        }
    };
    add(capabilities_on(all, Systems::posix));
    add(capabilities_on(all, Systems::windows));
    return out;
}

namespace {

// The arguments of a tool line: its words, split at single blanks.
std::vector<std::string> words(std::string_view args) {
    // A run of blanks yields no empty words: for "-a  x" the word "-a" ends at 2, the blank at 3
    // gives an empty span that is skipped, and "x" follows from 4. Empty text gives no words.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < args.size()) {
        std::size_t end = args.find(' ', start);
        if (end == std::string_view::npos) end = args.size();
        if (end > start) out.emplace_back(args.substr(start, end - start));
        // After the last word this is one past the size, which ends the loop.
        start = end + 1;
    }
    return out;
}

}  // namespace

bool PermissionProbe::run_check(const CapabilityCheck& check) {
    using Kind = CapabilityCheck::Kind;
    const std::string path(check.path);
    switch (check.kind) {
        case Kind::absent:
            // The constructor's table leaves such capabilities out, so only a direct call gets
            // here; the answer comes without a reason.
            return false;
        case Kind::always:
            return true;
        case Kind::readable:
            return can_read(path);
        case Kind::sudo_tool:
            return can_run_sudo(std::string(check.tool.program), words(check.tool.args));
        case Kind::hwmon:
            return can_access_hwmon(path);
        case Kind::gpu:
            return can_access_gpu();
        case Kind::zfs:
            return can_run_zfs(std::string(check.tool.program), words(check.tool.args));
        case Kind::socket_rw:
            return can_access_docker(path);
        case Kind::socket_read:
            // Both socket paths go along, in the order the capability states them.
            return can_access_libvirt({path, std::string(check.path2)});
        case Kind::dir_or_program:
            return can_access_proxmox(path, std::string(check.program));
        case Kind::program:
            return has_program(std::string(check.program));
        case Kind::any_program:
            // The check holds a bare pointer and a count, so the names are copied from that range;
            // a count of 0 gives an empty list.
            return can_list_packages(std::vector<std::string>(check.programs, check.programs + check.program_count));
        case Kind::sensors:
            // Here `path` holds the kind of sensor query, not a file path.
            return can_query_sensors(path);
        case Kind::wmi_storage:
            return can_query_wmi_storage();
        case Kind::uninstall_registry:
            return can_read_uninstall_registry();
    }
    // Reached only by a value outside the enumeration. The switch has no default, so that a
    // compiler can warn about a kind without a case.
    return false;
}

PermissionProbe::PermissionProbe(CapabilityList capabilities, ProbeOptions options) : options_(std::move(options)) {
    // One system's table: Systems::all names no single one.
    system_ = options_.system == Systems::windows ? Systems::windows : Systems::posix;
    // The first probe runs at the end of this constructor and walks the table, so the system, the
    // table and the NVML handle must be set before it.
    table_ = capabilities_on(capabilities, system_);
    nvml_ = options_.nvml_library.empty() ? nvml::default_library() : nvml::Library::open(options_.nvml_library);
    probe_all();
}

PermissionProbe::~PermissionProbe() = default;

// The options keep only a pointer, so a clock passed in must outlive the probe.
const Clock& PermissionProbe::clock() const { return options_.clock ? *options_.clock : system_clock(); }

std::string PermissionProbe::path_env() const {
    // A given environment is the whole truth: without a PATH in it the result is empty, and the
    // agent's own PATH is not used instead.
    if (options_.env) {
        auto it = options_.env->find("PATH");
        return it == options_.env->end() ? std::string() : it->second;
    }
    const char* path = std::getenv("PATH");
    return path ? std::string(path) : std::string();
}

std::string PermissionProbe::which(const std::string& name) const {
    // An empty PATH names no directory; it must not turn into a search of the
    // working directory.
    std::string path = path_env();
    if (path.empty()) return {};
    return find_program(name, path);
}

RunOptions PermissionProbe::run_options() const {
    RunOptions run;
    run.timeout = options_.command_timeout;
    run.capture_output = true;
    run.env = options_.env;  // none: the runner cleans the agent's own
    return run;
}

bool PermissionProbe::probe(const std::string& cap_name, const std::function<bool()>& check) {
    // Without this, a check that fails silently would be stored with the reason of the check
    // before it.
    current_reason_.reset();
    bool result = false;
    try {
        result = check();
    } catch (const std::exception& e) {
        // Checks contain their own failures; this only guards the probe.
        result = false;
        // A reason the check set before it threw is kept, as it is likely to say more than the
        // exception's text.
        if (!current_reason_) set_reason(e.what());
    }
    if (result) {
        reasons_.erase(cap_name);
    } else if (current_reason_ && !current_reason_->empty()) {
        // A false answer without a reason does not get here, so an entry from an earlier probe
        // stays.
        reasons_[cap_name] = *current_reason_;
    }
    return result;
}

Json PermissionProbe::build_capabilities() {
    Json caps = Json::object();
    // Fetched once per probe, so that the whole map is judged by one policy; the shared pointer
    // keeps it alive until the map is built.
    const std::shared_ptr<const LocalPolicy> policy = local_policy();
    for (const Capability* cap : table_) {
        const std::string name(cap->name);
        const CapabilityCheck& check = cap->check_on(system_);
        if (policy && !policy->collector_allowed(name)) {
            // The operator's word: reported like a missing capability, without a check.
            caps[name] = probe(name, [this] {
                set_reason(std::string(POLICY_DENIED_REASON));
                return false;
            });
            continue;
        }
        // Tested after the policy, so that even a capability that needs no check can be denied.
        if (check.kind == CapabilityCheck::Kind::always) {
            caps[name] = true;
            continue;
        }
        // The check is captured by reference, which holds because probe() calls the function
        // before it returns.
        caps[name] = probe(name, [this, &check] { return run_check(check); });
    }
    return caps;
}

// An unknown name and a capability without a hint both give an empty view.
std::string_view PermissionProbe::hint(std::string_view capability) const {
    for (const Capability* cap : table_)
        if (cap->name == capability) return cap->hint;
    return {};
}

// With no hint and the reason "smartctl not found in PATH", the name "smart_storage" and the verb
// "unavailable" give "Capability 'smart_storage' unavailable (smartctl not found in PATH)".
std::string PermissionProbe::format_unavailable(const std::string& cap, const std::string& verb) const {
    std::string text = fmt::format("Capability '{}' {}", cap, verb);
    // A hint tells how to grant what is missing: not what the operator denied.
    if (std::string_view h = hint(cap); !h.empty() && !denied_by_policy(cap)) text += fmt::format(": {}", h);
    auto it = reasons_.find(cap);
    if (it != reasons_.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        text += fmt::format(" ({})", it->get_ref<const std::string&>());
    return text;
}

Json PermissionProbe::probe_all() {
    // Taken before the checks run, so the time they need counts towards the next interval.
    last_probe_time_ = clock().wall();
    // The old map is copied before it is replaced, since the comparison below needs both. The
    // reasons are already up to date by then, so the log lines carry the new ones.
    Json old_map = capabilities_;
    capabilities_ = build_capabilities();

    // An empty old map marks the first probe: only what is missing is logged, not what is
    // available.
    if (old_map.empty()) {
        for (const auto& [cap, value] : capabilities_.items())
            if (!value.get<bool>()) log(format_unavailable(cap, "unavailable"), LogLevel::info);
    } else {
        for (const auto& [cap, value] : capabilities_.items()) {
            auto old = old_map.find(cap);
            // Only a changed answer is logged, so a capability that stays missing does not repeat
            // its line at every re-probe.
            if (old == old_map.end() || *old == value) continue;
            if (value.get<bool>())
                log(fmt::format("Capability '{}' is now AVAILABLE", cap), LogLevel::info);
            else
                log(format_unavailable(cap, "is now UNAVAILABLE"), LogLevel::info);
        }
    }
    return capabilities_;
}

bool PermissionProbe::refresh_if_needed() {
    // The limit itself is due: after a probe at 1000, a call at 1299 returns false and one at 1300
    // probes again.
    if (clock().wall() - last_probe_time_ < REPROBE_INTERVAL) return false;
    log("Re-probing capabilities...", LogLevel::debug);
    probe_all();
    return true;
}

Json PermissionProbe::force_refresh() {
    log("Force re-probing capabilities...", LogLevel::info);
    // This also moves the time of the last probe, so the next periodic probe is due a full
    // interval from here.
    probe_all();
    return capabilities_;
}

bool PermissionProbe::get(const std::string& capability, bool default_value) const {
    auto it = capabilities_.find(capability);
    // The default answers for names not in the map, such as a capability that does not exist on
    // this system; a known but missing one gives false whatever the default.
    if (it == capabilities_.end() || !it->is_boolean()) return default_value;
    return it->get<bool>();
}

Json PermissionProbe::get_all() const { return capabilities_; }

Json PermissionProbe::get_reasons() const { return reasons_; }

std::vector<std::string> PermissionProbe::get_available() const {
    std::vector<std::string> out;
    // build_capabilities() stores nothing but booleans, so get<bool>() cannot throw here.
    for (const auto& [cap, value] : capabilities_.items())
        if (value.get<bool>()) out.push_back(cap);
    return out;
}

std::vector<std::string> PermissionProbe::get_unavailable() const {
    std::vector<std::string> out;
    // Capabilities denied by the policy are listed too, as the map holds them as false.
    for (const auto& [cap, value] : capabilities_.items())
        if (!value.get<bool>()) out.push_back(cap);
    return out;
}

}  // namespace qv
