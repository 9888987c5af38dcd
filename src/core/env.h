#pragma once
// The process's setting: platform, configuration directory, API endpoint,
// dry-run mode, log level and the user context.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "build_config.h"
#include "core/debug.h"
#include "core/json.h"
#include "core/systems.h"

namespace qv {

inline constexpr const char* VERSION = QV_VERSION;  // from the build

// The system the agent is built for, in lower case as the kernel names it
// ("linux", "windows", "freebsd", ...): a fact of the build, as the context
// and the sample report it. What the code does by system follows BUILT_FOR
// (core/systems.h).
inline constexpr std::string_view OS_FAMILY = QV_OS_FAMILY;
inline std::string os_family() { return std::string(OS_FAMILY); }
constexpr bool is_windows() { return BUILT_FOR == Systems::windows; }

// The separator of the parts of a file path on this system.
inline constexpr char PATH_SEPARATOR = is_windows() ? '\\' : '/';

// The environment variable, or nullopt when unset.
std::optional<std::string> get_env(const std::string& name);

// API_URL, or the build's default API host.
std::string api_url();

// Resolves the configuration directory from the environment (CONFIG_DIR when
// set and non-empty, else the platform default). Called once at start.
std::string resolve_config_dir();
// The directory fixed at start (resolve_config_dir() until set_config_dir()).
std::string config_dir();
void set_config_dir(std::string dir);
std::string env_file();

// Parses an environment file's text into NAME -> value, skipping lines that
// are not valid assignments.
std::map<std::string, std::string> parse_env_file(const std::string& text);
// Largest environment file read.
inline constexpr std::size_t MAX_ENV_FILE_SIZE = 1u << 20;
// Loads the file into the process environment without overriding variables
// that are already set. A missing file is silently ignored; one that cannot
// be read (no permission, not a regular file, too large) is logged and
// ignored.
void load_env_file(const std::string& path);

// The command line's --dry-run flag (set by parse_args()).
void set_dry_run_flag(bool on);
bool dry_run();
// LOG_LEVEL (an unknown name: info), or debug in dry-run mode.
LogLevel log_level();

// The Windows account facilities the user context needs: the user profile
// directory, the login name and the shell's IsUserAnAdmin. The platform layer
// provides them.
class WindowsUserFacilities {
public:
    virtual ~WindowsUserFacilities() = default;
    virtual std::string user_profile_dir() const = 0;
    // The login name, or nullopt when the platform cannot tell.
    virtual std::optional<std::string> login_name() const = 0;
    // Throws when the call cannot be made.
    virtual bool is_user_an_admin() const = 0;
};

// The account the agent runs under. On Windows the answer comes from
// `windows` (when given); elsewhere from the account and group databases.
Json get_user_context(const std::string& config_dir, const WindowsUserFacilities* windows = nullptr);

// The Windows form of the user context, from the given account facilities.
Json windows_user_context(const std::string& config_dir, const WindowsUserFacilities& facilities);

namespace detail {
// The account the process runs under, from the system's account and group
// databases; throws when it cannot be told. One implementation per system.
Json account_context(const std::string& config_dir);
// Sets the environment variable `name` unless it is set already.
void set_env_if_unset(const std::string& name, const std::string& value);
}  // namespace detail

}  // namespace qv
