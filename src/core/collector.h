#pragma once
// What a collector states about itself, once, beside its code: the sample
// keys it fills and the functions that fill them, the configuration key that
// switches it on, the capability that gates it and how the probe decides
// that capability, the capabilities it reports without gating, the tool
// command lines it may run (and whether through sudo), its timing labels and
// the systems it exists on. The registry (agent/), the capability probe and
// banner (capabilities/), the tool checks and their reasons, the sudo rules
// of the package and the README's capability table all derive from these
// descriptors; a collector folder only declares them.
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/systems.h"

namespace qv {

// A command line a collector or a check may run. `args` is the sudoers form
// of its arguments: the literal words separated by single blanks, or
// "^...$" (a regular expression over the whole argument text) where they
// name a device or a jail.
struct ToolLine {
    std::string_view program;  // "smartctl"
    std::string_view args;     // "--version", "^-i /dev/(sd[a-z]+|...)$"
    bool sudo = false;         // run as root through "sudo -n"
    // The arguments as the README shows them where `args` is a regular
    // expression, with a placeholder the README explains ("-i DEV"); empty:
    // `args` as they are.
    std::string_view shown = {};
};

// How the probe decides a capability on one system. The checks themselves
// live in capabilities/; a capability only names one and its arguments.
struct CapabilityCheck {
    enum class Kind {
        absent,              // no such capability on this system
        always,              // true, without a check
        readable,            // `path` (a system path) can be read
        sudo_tool,           // `tool` runs through "sudo -n" and exits with 0
        hwmon,               // a readable temperature input under the directory `path`
        gpu,                 // NVML initialises and lists a device
        zfs,                 // `tool` runs (directly); "no pools available" counts as success
        socket_rw,           // the socket `path` can be read and written (Docker)
        socket_read,         // one of the sockets `path`, `path2` can be read (libvirt)
        dir_or_program,      // the directory `path` exists, or `program` is on PATH (Proxmox)
        program,             // `program` is on PATH
        any_program,         // one of `programs` is on PATH, looked up in order
        sensors,             // the statistics layer's sensor query of kind `path`
        wmi_storage,         // the WMI client can be loaded
        uninstall_registry,  // the registry's Uninstall key can be opened
    };
    Kind kind = Kind::absent;
    std::string_view path = {};
    std::string_view path2 = {};
    std::string_view program = {};
    const std::string_view* programs = nullptr;  // any_program: `program_count` names
    std::size_t program_count = 0;
    ToolLine tool = {};

    static constexpr CapabilityCheck absent() { return {}; }
    static constexpr CapabilityCheck always() { return {.kind = Kind::always}; }
    static constexpr CapabilityCheck of(Kind kind) { return {.kind = kind}; }
    static constexpr CapabilityCheck readable(std::string_view path) { return {.kind = Kind::readable, .path = path}; }
    static constexpr CapabilityCheck sudo_tool(std::string_view program, std::string_view args) {
        return {.kind = Kind::sudo_tool, .tool = {program, args, true}};
    }
    static constexpr CapabilityCheck zfs(std::string_view program, std::string_view args) {
        return {.kind = Kind::zfs, .tool = {program, args, false}};
    }
    static constexpr CapabilityCheck hwmon(std::string_view dir) { return {.kind = Kind::hwmon, .path = dir}; }
    static constexpr CapabilityCheck socket_rw(std::string_view socket) {
        return {.kind = Kind::socket_rw, .path = socket};
    }
    static constexpr CapabilityCheck socket_read(std::string_view first, std::string_view second) {
        return {.kind = Kind::socket_read, .path = first, .path2 = second};
    }
    static constexpr CapabilityCheck dir_or_program(std::string_view dir, std::string_view program) {
        return {.kind = Kind::dir_or_program, .path = dir, .program = program};
    }
    static constexpr CapabilityCheck program_on_path(std::string_view program) {
        return {.kind = Kind::program, .program = program};
    }
    template <std::size_t N>
    static constexpr CapabilityCheck any_program(const std::array<std::string_view, N>& names) {
        return {.kind = Kind::any_program, .programs = names.data(), .program_count = N};
    }
    static constexpr CapabilityCheck sensors(std::string_view kind) { return {.kind = Kind::sensors, .path = kind}; }
};

// The groups of the capability banner, in the order it shows them.
enum class BannerSection { core, sensors, storage, services, security, networking, inventory };

// A capability: a name the probe reports in every sample.
struct Capability {
    std::string_view name;  // "smart_storage"
    // Place in the capability map (and within its banner section): the map
    // lists the capabilities of the host's system by rank.
    int rank;
    BannerSection section;
    std::string_view hint;  // shown while it is missing; empty: none
    // How it is decided on each system; `absent` where it does not exist.
    // A collector it gates exists only where it does (see
    // CollectorDescriptor::systems): the registry test holds them together.
    CapabilityCheck posix;  // how it is decided on POSIX systems
    CapabilityCheck windows;
    // What the README's capability table tells an operator besides the check
    // (empty: nothing to tell): the group the service account must be in,
    // when that group is needed, and the package (or host) that provides
    // what the check looks for.
    std::string_view group = {};       // "docker"
    std::string_view group_note = {};  // "only for the read-write socket; ..."
    std::string_view package = {};     // "smartmontools (nvme-cli for the NVMe SMART log)"

    // The check of one system (Systems::posix or Systems::windows).
    constexpr const CapabilityCheck& check_on(Systems system) const {
        return system == Systems::windows ? windows : posix;
    }
    constexpr bool exists_on(Systems system) const { return check_on(system).kind != CapabilityCheck::Kind::absent; }
};

// A collector function as the registry calls it. `options` is the group's
// configuration object for rows that take options, null otherwise.
using CollectorFunction = std::function<Json(const Json& options)>;

// The collector function of a plain `Json f()`.
template <Json (*F)()>
Json call(const Json&) {
    return F();
}

// The collector function of a `Json f(const Options&)`: the options are built
// from the configuration object (which rejects members the collector does not
// know), or left at their defaults.
template <class Options, Json (*F)(const Options&)>
Json call_with(const Json& options) {
    return F(options.is_object() ? Options::from_json(options) : Options{});
}

// One sample key of a collector and the function that fills it.
struct CollectorRow {
    std::string_view sample_key;  // also the telemetry name
    std::string_view label;       // name in timing lines; empty: no timing line
    CollectorFunction collect;
    bool takes_options = false;
};

// What a collector that emits its own calls sees of the cycle.
struct CycleContext {
    const Json& config;
    // Posts the package inventory to the API; empty without an uploader
    // (dry-run mode).
    std::function<Json(const Json&)> send_packages;
};

// Runs `collector` through the telemetry wrapper under `name` (no timing line).
using Emit = std::function<void(const std::string& name, const std::function<Json()>& collector)>;
using EmitFunction = std::function<void(const CycleContext& cycle, const Emit& emit)>;

// When in the cycle a collector runs.
enum class Stage {
    sample,        // while the sample is built, in registry order
    after_sample,  // after it, only with an uploader; telemetry only, no sample key
};

struct CollectorDescriptor {
    // The configuration key that switches the collector on. Empty: it runs in
    // every cycle, on the systems it exists on.
    std::string_view config_key;
    // Its sample keys, in order. A collector that decides its calls itself
    // (one per configured host, say) has `emit` instead.
    std::vector<CollectorRow> rows = {};
    EmitFunction emit = nullptr;
    Stage stage = Stage::sample;
    // The capability whose absence skips the collector (nullptr: none).
    const Capability* gate = nullptr;
    // Capabilities the collector's family reports without gating on them.
    std::vector<const Capability*> reports = {};
    // The command lines the collector runs, besides those of its
    // capabilities' checks (which the check states).
    std::vector<ToolLine> tools = {};
    // Where the collector exists. A collector switched on by the
    // configuration keeps its keys elsewhere, as null, without being called;
    // one that runs every cycle is left out. A gated collector exists only
    // on the systems where its gate has a check (not `absent`): elsewhere
    // the probe has no such capability and nothing would gate it.
    Systems systems = Systems::all;
    // Systems it exists on that its gate has no check on, where it runs
    // whenever it is configured: stated here, never implied by an absent
    // check (the registry test holds them together).
    Systems ungated_on = Systems::none;
    // Seconds its whole run may take in one cycle (all its rows or calls);
    // 0: the registry's default. The registry installs it as the thread's
    // deadline (core/deadline.h), which the blocking calls honour.
    double time_budget = 0.0;
    // Whether it connects to hosts the configuration names (services, ping
    // targets, SNMP devices): the local policy's target list governs its
    // connections (core/policy.h). The agent's own peers (the API, the
    // public-address echo service) are not governed.
    bool configured_targets = false;
};

}  // namespace qv
