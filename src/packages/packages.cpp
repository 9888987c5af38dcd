/*
 * Lists the software installed on a host, hashes the list and sends it when the hash differs from
 * the one in the configuration. packages_sync() drives this: it reads the distribution, collects
 * the packages, compares hashes and calls the uploader. Collection goes through the Windows
 * registry or through the first package manager found, whose output a parser turns into name and
 * version pairs. The list is sorted before hashing, because the hash depends on the order. Failed
 * collection ends as an empty list, which is not sent. The descriptor at the end hooks this into
 * the collector's cycle.
 */
#include "packages/packages.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "core/debug.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/tool_run.h"
#include "platform/windows_facilities.h"
#include "platform/windows_registry.h"
#include "core/sha256.h"

namespace qv {
namespace {

using packages::MAX_PACKAGE_FIELD;
using packages::MAX_PACKAGES;

// Largest /etc/os-release read.
constexpr std::size_t MAX_OS_RELEASE = 64 * 1024;

// The value of a "KEY=value" line: after the first '=', double quotes
// stripped from both ends, lower case.
std::string os_release_value(std::string_view line) {
    // Without a '=' find() gives npos, and npos + 1 is 0, so the whole line is the value.
    // ID="Debian" gives debian; single quotes stay.
    std::string_view value = line.substr(line.find('=') + 1);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return lower(value);
}

// Calls `fn` for each line of the trimmed output, split at line feeds.
template <class Fn>
void for_each_output_line(const std::string& output, Fn fn) {
    for_each_line(trim_view(output), fn);
}

// Adds an entry unless the list is full or a field is implausibly long.
void add(PackageList& out, std::string_view name, std::string_view version) {
    // Drops the entry silently, so an overlong field costs that one package and not the whole
    // list.
    if (out.size() >= MAX_PACKAGES || name.size() > MAX_PACKAGE_FIELD || version.size() > MAX_PACKAGE_FIELD) return;
    out.push_back({std::string(name), std::string(version)});
}

// Splits at the first occurrence of `sep`: lines without it give no entry.
PackageList parse_split_lines(const std::string& output, char sep) {
    PackageList out;
    for_each_output_line(output, [&](std::string_view line) {
        auto at = line.find(sep);
        // Only the first separator splits; later ones stay in the version. With a tab,
        // "bash\t5.2-1" gives bash and 5.2-1.
        if (at != std::string_view::npos) add(out, line.substr(0, at), line.substr(at + 1));
    });
    return out;
}

// Runs a package tool and gives its standard output as text, or nullopt
// after a non-zero exit (logged with `failure` and the tool's error text).
std::optional<std::string> read_tool(const std::vector<std::string>& cmd, const PackageHost& host,
                                     const std::string& failure) {
    ToolRunOptions options;
    options.timeout = host.timeout;
    options.env = host.env;
    ToolOutput result;
    try {
        result = run_tool(cmd, options);
    } catch (const ToolError& e) {
        // A timeout keeps a type of its own so that get_installed_packages() can log it apart from
        // other failures.
        if (e.kind == ToolError::Kind::timed_out) throw PackageTimeout(e.what());
        // An exception with an empty text is given one that names the program.
        throw std::runtime_error(*e.what() ? e.what() : cmd.front() + " could not be run");
    }
    if (result.returncode != 0) {
        log(failure + log_safe(trim_view(utf8_replace_invalid(result.err)), 4096), LogLevel::error);
        return std::nullopt;
    }
    // Invalid bytes are replaced here because names and versions later go into JSON, which must be
    // valid UTF-8.
    return utf8_replace_invalid(result.out);
}

// Takes the PATH from the host's own environment when one is given, else from get_clean_env().
// Without a PATH the result is empty.
std::string search_path(const PackageHost& host) {
    const Environment env = host.env ? *host.env : get_clean_env();
    auto it = env.find("PATH");
    return it == env.end() ? std::string() : it->second;
}

}  // namespace

// A Windows build lists the host's software from the registry; every other
// build through the host's package manager.
PackageHost::PackageHost() : windows(BUILT_FOR == Systems::windows), registry(platform::windows_registry()) {}

PackageList parse_tab_lines(const std::string& output) { return parse_split_lines(output, '\t'); }

PackageList parse_pacman_lines(const std::string& output) { return parse_split_lines(output, ' '); }

// Reads lines such as "ca-certificates-20230506-r0 x86_64 ...". The text up to the first space is
// split at the second '-' from the right, giving ca-certificates and 20230506-r0, so hyphens
// within the name survive.
PackageList parse_apk_lines(const std::string& output) {
    PackageList out;
    for_each_output_line(output, [&](std::string_view line) {
        if (line.empty()) return;
        std::string_view text = line.substr(0, line.find(' '));
        // Split from the right at '-' at most twice: name-version-release.
        auto last = text.rfind('-');
        if (last == std::string_view::npos) return;
        // The test for 0 is needed because last - 1 would wrap round to npos, and rfind() would
        // then search from the end and find the same '-' again.
        auto before = last == 0 ? std::string_view::npos : text.rfind('-', last - 1);
        if (before == std::string_view::npos) {
            // With a single hyphen there is no release part: "foo-1" gives foo and 1.
            add(out, text.substr(0, last), text.substr(last + 1));
        } else {
            add(out, text.substr(0, before), text.substr(before + 1));
        }
    });
    return out;
}

PackageList parse_synopkg_lines(const std::string& output) {
    PackageList out;
    std::vector<std::string_view> fields;
    for_each_output_line(output, [&](std::string_view line) {
        split_ws(line, fields);
        // Takes the first two words as name and version and ignores the rest; a line with one word
        // gives no entry. The fields are views into `output`, of which add() makes copies.
        if (fields.size() >= 2) add(out, fields[0], fields[1]);
    });
    return out;
}

PackageList packages::detail::get_packages_dpkg(const PackageHost& host) {
    auto out = read_tool({"dpkg-query", "-W", "-f", "${Package}\t${Version}\n"}, host, "dpkg-query failed: ");
    return out ? parse_tab_lines(*out) : PackageList{};
}

PackageList packages::detail::get_packages_rpm(const PackageHost& host) {
    // The release is joined to the version, so a rebuilt package with the same version still
    // changes the hash.
    auto out = read_tool({"rpm", "-qa", "--queryformat", "%{NAME}\t%{VERSION}-%{RELEASE}\n"}, host, "rpm failed: ");
    return out ? parse_tab_lines(*out) : PackageList{};
}

PackageList packages::detail::get_packages_apk(const PackageHost& host) {
    auto out = read_tool({"apk", "list", "--installed"}, host, "apk list failed: ");
    return out ? parse_apk_lines(*out) : PackageList{};
}

PackageList packages::detail::get_packages_pacman(const PackageHost& host) {
    auto out = read_tool({"pacman", "-Q"}, host, "pacman failed: ");
    return out ? parse_pacman_lines(*out) : PackageList{};
}

PackageList packages::detail::get_packages_synopkg(const PackageHost& host) {
    auto out = read_tool({"synopkg", "list"}, host, "synopkg list failed: ");
    return out ? parse_synopkg_lines(*out) : PackageList{};
}

// Reads the uninstall entries of both the native and the 32-bit registry view. A program
// registered in both appears twice, as nothing is merged. Without a registry the list is empty.
PackageList packages::detail::get_packages_windows_registry(const platform::WindowsRegistry* registry) {
    PackageList out;
    if (!registry) return out;
    for (const char* path : {platform::UNINSTALL_KEY, platform::UNINSTALL_KEY_WOW64}) {
        std::unique_ptr<platform::RegistryKey> key = registry->open_local_machine(path);
        // A missing key is normal, for example the WOW64 one on a 32-bit system, so the other is
        // still read.
        if (!key) continue;
        // The index grows in the loop header, so each `continue` below moves on to the next
        // subkey. The loop ends when no name comes back for the index or the list is full.
        for (std::uint32_t index = 0; out.size() < MAX_PACKAGES; ++index) {
            std::optional<std::string> name = key->subkey_name(index);
            if (!name) break;
            std::unique_ptr<platform::RegistryKey> sub = key->open_subkey(*name);
            if (!sub) continue;
            auto display_name = sub->value("DisplayName");
            std::string title = display_name ? platform::registry_value_text(*display_name) : std::string();
            // Entries without a display name are left out, while a missing version is kept as an
            // empty string.
            if (title.empty()) continue;
            auto display_version = sub->value("DisplayVersion");
            std::string version = display_version ? platform::registry_value_text(*display_version) : std::string();
            add(out, utf8_replace_invalid(title), utf8_replace_invalid(version));
        }
    }
    return out;
}

// Failures are logged and give an empty list, the same result as a host without packages, so
// callers cannot tell the two apart.
PackageList get_installed_packages(const PackageHost& host) {
    return debug("get_installed_packages", [&host]() -> PackageList {
        PackageList packages;
        try {
            if (host.windows) {
                packages = packages::detail::get_packages_windows_registry(host.registry);
            } else {
                // The reader of each of PACKAGE_MANAGERS, in the same order.
                static constexpr PackageList (*READERS[])(const PackageHost&) = {
                    packages::detail::get_packages_dpkg,   packages::detail::get_packages_rpm,
                    packages::detail::get_packages_apk,    packages::detail::get_packages_pacman,
                    packages::detail::get_packages_synopkg,
                };
                // This compares only the number of entries. The order has to be kept by hand,
                // since the position found in PACKAGE_MANAGERS selects the reader.
                static_assert(std::size(READERS) == packages::PACKAGE_MANAGERS.size());
                const std::string path = search_path(host);
                const auto& managers = packages::PACKAGE_MANAGERS;
                // The first manager in list order whose program is on the PATH wins. A host with
                // several is read through that one alone.
                auto manager = std::find_if(managers.begin(), managers.end(), [&](std::string_view name) {
                    return !find_program(std::string(name), path).empty();
                });
                if (manager == managers.end()) {
                    log("No supported package manager found", LogLevel::debug);
                    return {};
                }
                // The distance from the start is the index: a match at position 2 calls
                // READERS[2], the apk reader.
                packages = READERS[manager - managers.begin()](host);
            }
        } catch (const PackageTimeout&) {
            log("Package collection timed out", LogLevel::error);
            return {};
        } catch (const std::exception& e) {
            log(std::string("Error collecting packages: ") + e.what(), LogLevel::error);
            return {};
        }
        // Sorting by name makes the hash independent of the order in which the tool lists
        // different packages. Entries of equal name keep their order from the tool.
        std::stable_sort(packages.begin(), packages.end(),
                         [](const Package& a, const Package& b) { return a.name < b.name; });
        return packages;
    })();
}

// Hashes one "name=version" line per package, so bash 5.2 adds "bash=5.2\n". The result depends on
// the order, hence the list should come sorted from get_installed_packages(). A change to this
// line format changes each hash and so makes unchanged lists be sent again.
std::string get_packages_hash(const PackageList& packages) {
    Sha256 digest;
    std::string line;
    for (const auto& p : packages) {
        line.assign(p.name).append("=").append(p.version).append("\n");
        digest.update(line);
    }
    return digest.hex_digest();
}

// Gives "name:version" in lower case, or the name alone when no version is known. Failures are
// logged and give "windows" or "unknown".
std::string get_distro(const PackageHost& host) {
    if (host.windows) {
        try {
            if (!host.registry) throw std::runtime_error("no Windows registry on this platform");
            std::string release = lower(trim_view(host.registry->release()));
            // A release of "10" gives "windows:10".
            return release.empty() ? "windows" : "windows:" + release;
        } catch (const std::exception& e) {
            log(std::string("Error reading Windows release: ") + e.what(), LogLevel::error);
            return "windows";
        }
    }
    std::string error;
    auto text = read_regular_file(host.os_release_path, MAX_OS_RELEASE, nullptr, &error);
    if (!text) {
        log("Error reading /etc/os-release: " + error, LogLevel::error);
        return "unknown";
    }
    std::optional<std::string> id, version_id;
    for_each_line(*text, [&](std::string_view raw) {
        std::string_view line = trim_view(raw);
        // The match is at the start of the line, so ID_LIKE= and VERSION_ID= are not taken for
        // ID=. If a key occurs twice, the later line wins.
        if (line.rfind("ID=", 0) == 0) id = os_release_value(line);
        else if (line.rfind("VERSION_ID=", 0) == 0) version_id = os_release_value(line);
    });
    if (!id) return "unknown";
    std::string distro = utf8_replace_invalid(*id);
    // ID=debian with VERSION_ID="12" gives "debian:12"; a distribution without VERSION_ID, as
    // rolling ones may be, gives just its name.
    if (version_id && !version_id->empty()) distro += ":" + utf8_replace_invalid(*version_id);
    return distro;
}

// `hash` is taken as given and must come from this same list, since the receiver gets both in one
// message.
Json packages_message(const std::string& distro, const std::string& hash, const PackageList& packages) {
    Json list = Json::array();
    for (const auto& p : packages) list.push_back(Json{{"name", p.name}, {"version", p.version}});
    return Json{{"distro", distro}, {"packages_hash", hash}, {"packages", std::move(list)}};
}

// Does nothing unless the configuration has a `packages` object with `scan` set.
void packages_sync(const Json& config, const SendPackages& send_packages, const PackageHost& host) {
    if (!config.is_object()) return;
    auto options = config.find("packages");
    if (options == config.end() || !options->is_object() || !is_set(*options, "scan")) return;

    std::string distro = get_distro(host);
    PackageList packages = get_installed_packages(host);
    // An empty list is never sent, so a failed collection is not reported as a host without
    // software.
    if (packages.empty()) {
        log("Packages synchronization: no packages found", LogLevel::debug);
        return;
    }
    std::string hash = get_packages_hash(packages);
    // The hash to compare with comes from the configuration. It is not stored here, so skipping
    // works only once the configuration carries the hash of the current list. A missing or
    // non-text value means that the list is sent.
    auto last = options->find("last_package_hash");
    if (last != options->end() && last->is_string() && last->get_ref<const std::string&>() == hash) {
        log("Packages synchronization: packages unchanged, skipping", LogLevel::debug);
        return;
    }
    Json reply = send_packages(packages_message(distro, hash, packages));
    // A null reply counts as a failure. No state is kept about it, so the next call with the same
    // configuration sends the list again.
    if (!reply.is_null()) {
        log("Packages synchronization sent successfully", LogLevel::info);
    } else {
        log("Packages synchronization failed, will retry", LogLevel::error);
    }
}

}  // namespace qv

// --- descriptor ------------------------------------------------------------------
namespace qv::packages {
namespace {
// Reported on POSIX systems when any one of the package managers is found; SOFTWARE_INVENTORY
// takes its place on Windows.
constexpr Capability PACKAGES{
    .name = "packages",
    .rank = 200,
    .section = BannerSection::security,
    .hint = "requires dpkg-query, rpm, apk, pacman, or synopkg",
    .posix = CapabilityCheck::any_program(PACKAGE_MANAGERS),
    .windows = CapabilityCheck::absent(),
    .package = "dpkg (always on Debian)",
};
constexpr Capability SOFTWARE_INVENTORY{
    .name = "software_inventory",
    .rank = 230,
    .section = BannerSection::inventory,
    .hint = "requires Uninstall registry key access",
    .posix = CapabilityCheck::absent(),
    .windows = CapabilityCheck::of(CapabilityCheck::Kind::uninstall_registry),
};

// Runs after the sample, with an uploader only; the capabilities are
// reported, not gated on (the configuration's `packages` decides).
void emit_packages_sync(const CycleContext& cycle, const Emit& emit) {
    if (!cycle.send_packages) return;
    // `cycle` is captured by reference, so the function handed to emit() must run while the cycle
    // context still exists. It returns null because the list leaves through send_packages.
    emit("packages_sync", [&cycle] {
        packages_sync(cycle.config, cycle.send_packages);
        return Json(nullptr);
    });
}

}  // namespace

// The tool arguments repeat the command lines of the get_packages functions and need to change
// with them. The doubled backslashes keep \t and \n as visible text here, whereas the commands
// pass a real tab and line feed.
const CollectorDescriptor PACKAGES_COLLECTOR{
    .config_key = "packages",
    .emit = emit_packages_sync,
    .stage = Stage::after_sample,
    .reports = {&PACKAGES, &SOFTWARE_INVENTORY},
    .tools = {{"dpkg-query", "-W -f ${Package}\\t${Version}\\n", false},
              {"rpm", "-qa --queryformat %{NAME}\\t%{VERSION}-%{RELEASE}\\n", false},
              {"apk", "list --installed", false},
              {"pacman", "-Q", false},
              {"synopkg", "list", false}},
};
}  // namespace qv::packages
