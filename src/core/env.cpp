/*
 * Answers how the process is set up, from environment variables, a parsed environment file and the
 * account it runs under. Most lookups read the environment afresh at each call, so load_env_file()
 * has to run before the settings it may supply are asked for. The configuration directory is the
 * exception: its first use fixes it, under a mutex.
 */
#include "core/env.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "build_config.h"
#include "core/atomic_file.h"
#include "core/debug.h"
#include "core/text.h"
#include "core/fs.h"

namespace qv {
namespace {
std::mutex g_env_mutex;
std::optional<std::string> g_config_dir;
bool g_dry_run_flag = false;

}  // namespace

// A variable that is set but empty can come back as an empty string, so a caller that treats empty
// as unset checks for it, as resolve_config_dir() does.
std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string api_url() { return get_env("API_URL").value_or(QV_DEFAULT_API_HOST); }

std::string resolve_config_dir() {
    auto dir = get_env("CONFIG_DIR");
    if (dir && !dir->empty()) return *dir;
    if constexpr (is_windows()) {
        auto base = get_env("ProgramData");
        return (base ? *base : std::string("C:\\ProgramData")) + "\\quorvanta_agent";
    }
    return "/etc/quorvanta_agent";
}

std::string config_dir() {
    std::lock_guard<std::mutex> lock(g_env_mutex);
    // Resolved once and kept: a CONFIG_DIR that changes later, for instance through the
    // environment file found by this very path, has no effect. resolve_config_dir() runs with the
    // mutex held, so it must not call config_dir().
    if (!g_config_dir) g_config_dir = resolve_config_dir();
    return *g_config_dir;
}

void set_config_dir(std::string dir) {
    std::lock_guard<std::mutex> lock(g_env_mutex);
    g_config_dir = std::move(dir);
}

std::string env_file() { return config_dir() + PATH_SEPARATOR + ".env"; }

namespace {
bool valid_name(const std::string& name) {
    if (name.empty()) return false;
    // The cast matters: passing a negative char to isalpha() is undefined. "_A1" is accepted, "1A"
    // is not.
    if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}


// Value syntax: 'single quoted' taken literally; "double quoted" with \" \\ \n
// escapes; unquoted up to an inline comment (" #"), trimmed.
std::string parse_value(const std::string& raw) {
    std::string v = trim(raw);
    if (v.size() >= 2 && v.front() == '\'' ) {
        // Text after the closing quote is dropped. Without a closing quote the value falls through
        // to the unquoted rule and keeps its opening quote.
        auto end = v.find('\'', 1);
        if (end != std::string::npos) return v.substr(1, end - 1);
    }
    if (v.size() >= 2 && v.front() == '"') {
        std::string out;
        for (size_t i = 1; i < v.size(); ++i) {
            char c = v[i];
            if (c == '\\' && i + 1 < v.size()) {
                char n = v[++i];
                out += n == 'n' ? '\n' : n;
            } else if (c == '"') {
                return out;
            } else {
                out += c;
            }
        }
        return v;  // unterminated: keep the text as written
    }
    // The space is required, so a # inside a word survives: x#1 # note gives x#1.
    auto hash = v.find(" #");
    if (hash != std::string::npos) v = trim(v.substr(0, hash));
    return v;
}
}  // namespace

std::map<std::string, std::string> parse_env_file(const std::string& text) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        // Lets files with Windows line endings parse like others.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t.rfind("export ", 0) == 0) t = trim(t.substr(7));
        // Splits at the first equals sign, so A=b=c gives A the value b=c.
        auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string name = trim(t.substr(0, eq));
        if (!valid_name(name)) continue;
        // A name assigned twice keeps its last value.
        out[name] = parse_value(t.substr(eq + 1));
    }
    return out;
}

void load_env_file(const std::string& path) {
    int err = 0;
    std::string error;
    auto text = read_regular_file(path, MAX_ENV_FILE_SIZE, &err, &error);
    if (!text) {
        // A missing file is the usual case and leaves no trace; a file that
        // is there but cannot be used is worth a line.
        if (err != ENOENT && err != ENOTDIR)
            log("Cannot read environment file " + path + ": " + error + "; it is ignored", LogLevel::error);
        return;
    }
    // Variables already in the environment win over the file.
    for (const auto& [name, value] : parse_env_file(*text)) detail::set_env_if_unset(name, value);
}

void set_dry_run_flag(bool on) { g_dry_run_flag = on; }

// Only the exact text "true" counts; "1" or "TRUE" does not turn dry-run on.
bool dry_run() { return g_dry_run_flag || get_env("DRY_RUN") == std::optional<std::string>("true"); }

LogLevel log_level() {
    // Dry-run overrides LOG_LEVEL because the timing lines are logged at debug level and would
    // otherwise be dropped.
    if (dry_run()) return LogLevel::debug;
    auto name = get_env("LOG_LEVEL");
    return name ? parse_log_level(*name).value_or(LogLevel::info) : LogLevel::info;
}

namespace {

// The fallback when the account lookup throws. It claims no privileges and has no config_dir or
// home_dir key, so readers cannot count on those.
Json reduced_context() {
    Json ctx = Json::object();
    ctx["username"] = "unknown";
    ctx["is_root"] = false;
    ctx["is_user_install"] = false;
    return ctx;
}

}  // namespace

Json windows_user_context(const std::string& dir, const WindowsUserFacilities& facilities) {
    std::string home = facilities.user_profile_dir();
    std::string username;
    if (auto login = facilities.login_name()) username = *login;
    else username = get_env("USERNAME").value_or("unknown");
    // Stays false when the check throws, so a failed check reports an ordinary user and the rest
    // of the context is still built.
    bool is_admin = false;
    try {
        is_admin = facilities.is_user_an_admin();
    } catch (const std::exception& e) {
        log(std::string("Could not determine Windows admin status: ") + e.what(), LogLevel::error);
    }
    Json ctx = Json::object();
    ctx["username"] = username;
    ctx["is_admin"] = is_admin;
    // Repeats the administrator answer under the key that reduced_context() also fills, so one key
    // can be read in both forms.
    ctx["is_root"] = is_admin;
    ctx["is_user_install"] = dir.rfind(home, 0) == 0;
    ctx["config_dir"] = dir;
    ctx["home_dir"] = home;
    ctx["os_family"] = "windows";
    return ctx;
}

Json get_user_context(const std::string& dir, const WindowsUserFacilities* windows) {
    if constexpr (is_windows()) {
        // Without facilities, a Windows build takes the account_context() path below; on other
        // systems the pointer is ignored.
        if (windows) return windows_user_context(dir, *windows);
    }
    try {
        return detail::account_context(dir);
    } catch (const std::exception& e) {
        log(std::string("Error getting user context: ") + e.what(), LogLevel::error);
        return reduced_context();
    }
}

}  // namespace qv
