/*
 * Describes the account the process runs under as a JSON object, using the user and group
 * databases. Both kinds of look-up go through lookup_entry(), which owns the retry with a larger
 * buffer, and account_context() falls back to numeric ids where a name is missing. The strings in
 * a looked-up entry point into the caller's buffer, so that buffer has to outlive their use.
 */
#include "core/env.h"

#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "core/fs.h"

namespace qv {
namespace {

// Calls a getpwuid_r/getgrgid_r-style look-up, growing the buffer while the
// entry does not fit (large groups are common with directory services).
template <class Entry, class Fn>
bool lookup_entry(Fn fn, Entry& entry, std::vector<char>& buf) {
    buf.resize(16384);
    for (;;) {
        Entry* res = nullptr;
        int rc = fn(&entry, buf.data(), buf.size(), &res);
        // Doubling from 16 KiB stops once the buffer has reached 64 MiB; ERANGE at that size ends
        // as not found.
        if (rc == ERANGE && buf.size() < (64u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // The _r calls return 0 with a null result when no entry matches, so both have to be
        // checked.
        return rc == 0 && res != nullptr;
    }
}

std::optional<struct passwd> account(uid_t uid, std::vector<char>& buf) {
    struct passwd pw {};
    if (!lookup_entry([uid](struct passwd* e, char* b, size_t n, struct passwd** r) { return ::getpwuid_r(uid, e, b, n, r); },
                      pw, buf))
        return std::nullopt;
    return pw;
}

std::string home_directory(uid_t uid) {
    // HOME comes first, so the account database is asked only when the variable gives nothing.
    if (auto home = get_env("HOME")) return *home;
    std::vector<char> buf;
    if (auto pw = account(uid, buf)) return pw->pw_dir;
    throw std::runtime_error("no home directory for uid " + std::to_string(uid));
}

std::optional<std::string> user_name(uid_t uid) {
    std::vector<char> buf;
    if (auto pw = account(uid, buf)) return std::string(pw->pw_name);
    return std::nullopt;
}

std::optional<std::string> group_name(gid_t gid) {
    struct group gr {};
    std::vector<char> buf;
    if (lookup_entry([gid](struct group* e, char* b, size_t n, struct group** r) { return ::getgrgid_r(gid, e, b, n, r); },
                     gr, buf))
        return std::string(gr.gr_name);
    return std::nullopt;
}

}  // namespace

Json detail::account_context(const std::string& dir) {
    uid_t uid = ::getuid();
    uid_t euid = ::geteuid();
    gid_t gid = ::getgid();
    std::string username = user_name(uid).value_or(std::to_string(uid));
    std::string groupname = group_name(gid).value_or(std::to_string(gid));

    // A size of 0 only asks for the number of groups; the second call then fills a vector of that
    // size.
    int n = ::getgroups(0, nullptr);
    if (n < 0) throw std::runtime_error(errno_text(errno));
    std::vector<gid_t> ids(static_cast<size_t>(n));
    if (n > 0 && ::getgroups(n, ids.data()) < 0) throw std::runtime_error(errno_text(errno));
    Json groups = Json::array();
    bool all_found = true;
    for (gid_t g : ids) {
        auto name = group_name(g);
        if (!name) {
            // One group without a name turns the whole list numeric, so names and ids do not mix:
            // with groups 10 and 5000 and a name only for 10, the result is "10" and "5000".
            all_found = false;
            break;
        }
        groups.push_back(*name);
    }
    if (!all_found) {
        groups = Json::array();
        for (gid_t g : ids) groups.push_back(std::to_string(g));
    }

    std::string home = home_directory(uid);
    Json ctx = Json::object();
    ctx["username"] = username;
    ctx["uid"] = uid;
    ctx["euid"] = euid;
    ctx["gid"] = gid;
    ctx["groupname"] = groupname;
    ctx["groups"] = groups;
    ctx["is_root"] = uid == 0;
    ctx["is_user_install"] = dir.rfind(home, 0) == 0;
    ctx["config_dir"] = dir;
    ctx["home_dir"] = home;
    return ctx;
}

// The last argument 0 makes setenv keep an existing value, even an empty one.
void detail::set_env_if_unset(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 0);
}

}  // namespace qv
