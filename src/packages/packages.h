#pragma once
// The inventory of installed software packages and its change-driven upload
// to the API's /packages endpoint. Nothing is remembered between cycles: the
// server's configuration names the digest of the inventory it holds.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/collector.h"

#include "core/json.h"
#include "core/subprocess_utils.h"

namespace qv {
namespace platform {
class WindowsRegistry;
}

struct Package {
    std::string name;
    std::string version;
    bool operator==(const Package&) const = default;
};
using PackageList = std::vector<Package>;

// What the inventory reads of the host; the defaults are the running system.
struct PackageHost {
    PackageHost();
    // The software list is the registry's (Windows), not a package manager's:
    // the build's system unless a test plays the other.
    bool windows;
    std::string os_release_path = "/etc/os-release";
    // Environment of the package tools; its PATH is the search path for them.
    // Unset: get_clean_env().
    std::optional<Environment> env;
    double timeout = 30.0;
    const platform::WindowsRegistry* registry;
};

namespace packages {
// The package managers whose inventory the agent reads, in the order it
// looks for them on the search path: the first one found is read.
inline constexpr std::array<std::string_view, 5> PACKAGE_MANAGERS = {"dpkg-query", "rpm", "apk", "pacman", "synopkg"};

// Upper bounds on what is taken from a package tool's output.
inline constexpr std::size_t MAX_PACKAGES = 200000;
inline constexpr std::size_t MAX_PACKAGE_FIELD = 1024;
}  // namespace packages

// Posts an inventory message; the API's parsed reply, or null on failure.
using SendPackages = std::function<Json(const Json& data)>;

// One cycle's synchronisation: gathers the inventory when the
// configuration's `packages.scan` is set and hands it to `send_packages`
// when its digest differs from `packages.last_package_hash`.
void packages_sync(const Json& config, const SendPackages& send_packages, const PackageHost& host = {});

// "id:version_id", "id", "unknown"; on Windows "windows:{release}" or "windows".
std::string get_distro(const PackageHost& host = {});

// The packages of the host's package manager, sorted by name (stable).
PackageList get_installed_packages(const PackageHost& host = {});

// SHA-256 of "name=version\n" for each entry in order, lower-case hex.
std::string get_packages_hash(const PackageList& packages);

// The inventory message posted to /packages.
Json packages_message(const std::string& distro, const std::string& hash, const PackageList& packages);

// The readers, unsorted. The command readers throw PackageTimeout when the
// tool runs past the time limit and std::runtime_error when it cannot be run.
struct PackageTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};
namespace packages::detail {
PackageList get_packages_dpkg(const PackageHost& host = {});
PackageList get_packages_rpm(const PackageHost& host = {});
PackageList get_packages_apk(const PackageHost& host = {});
PackageList get_packages_pacman(const PackageHost& host = {});
PackageList get_packages_synopkg(const PackageHost& host = {});
PackageList get_packages_windows_registry(const platform::WindowsRegistry* registry);
}  // namespace packages::detail

// The line parsers of the command readers (exposed for tests).
PackageList parse_tab_lines(const std::string& output);
PackageList parse_apk_lines(const std::string& output);
PackageList parse_pacman_lines(const std::string& output);
PackageList parse_synopkg_lines(const std::string& output);

namespace packages {
extern const CollectorDescriptor PACKAGES_COLLECTOR;
}  // namespace packages

}  // namespace qv
