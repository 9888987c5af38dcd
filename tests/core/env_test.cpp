// needs: fork root
#include <gtest/gtest.h>
#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>

#include "core/env.h"
#include "platform/windows_user.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/unprivileged.h"
#endif

using namespace qv;

namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // The old value is copied into a string before the variable changes, because the pointer from
    // getenv may not survive the change. An unset variable leaves old_ empty, which is kept apart
    // from one set to an empty text.
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        set(value);
    }
    // Restores the old value, or removes the variable if there was none. Guards in one scope end
    // in reverse order, so two on the same variable unwind correctly.
    ~ScopedEnv() { set(old_); }

private:
    void set(const std::optional<std::string>& value) {
#ifdef _WIN32
        // An empty value removes the variable: Windows has no empty ones.
        ::_putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
        // The last argument 1 makes setenv replace a value that is already there; with 0 the guard
        // would silently leave it.
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
#endif
    }

    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(EnvFile, KeepsValidLinesAndSkipsTheRest) {
    // Mixes both line endings, so a carriage return left at the end of a value would show up in
    // API_URL.
    const std::string text =
        "# a comment\r\n"
        "\n"
        "   \n"
        "API_URL=api.example.test:8443\r\n"
        "export LOG_LEVEL=warn\n"
        "NO_EQUALS_SIGN\n"
        "1BAD=x\n"
        "BAD-NAME=x\n"
        "=novalue\n"
        "EMPTY=\n"
        "DQ=\"two words\"\n"
        "SQ='$NOT_EXPANDED # kept'\n"
        "INLINE=value # trailing comment\n"
        "SPACED = around \n"
        "WITH_EQ=a=b\n";
    auto vars = parse_env_file(text);
    // A # after a blank ends an unquoted value but is kept inside quotes, and $ is not expanded
    // there. WITH_EQ splits at its first equals sign only, giving "a=b". EMPTY stays as a variable
    // with an empty value and is not skipped.
    std::map<std::string, std::string> expected = {
        {"API_URL", "api.example.test:8443"},
        {"LOG_LEVEL", "warn"},
        {"EMPTY", ""},
        {"DQ", "two words"},
        {"SQ", "$NOT_EXPANDED # kept"},
        {"INLINE", "value"},
        {"SPACED", "around"},
        {"WITH_EQ", "a=b"},
    };
    // Comparing whole maps also proves that the bad lines left nothing behind: the one without an
    // equals sign, the names starting with a digit or holding a dash, and the one with no name.
    EXPECT_EQ(vars, expected);
}

TEST(EnvFile, NeverOverridesTheProcessEnvironment) {
    test::TempDir dir;
    auto path = dir.write(".env", "QV_TEST_SET=from_file\nQV_TEST_UNSET=from_file\nDRY_RUN=true\n");
    ScopedEnv a("QV_TEST_SET", "from_process");
    // The guard is needed although the variable starts unset: load_env_file puts the file's value
    // into the process environment, and the guard takes it out again for later tests.
    ScopedEnv b("QV_TEST_UNSET", std::nullopt);
    // DRY_RUN must be unset here, or a value from the surrounding environment would win over the
    // file and decide the result.
    ScopedEnv c("DRY_RUN", std::nullopt);
    load_env_file(path);
    EXPECT_EQ(get_env("QV_TEST_SET"), "from_process");
    EXPECT_EQ(get_env("QV_TEST_UNSET"), "from_file");
    EXPECT_TRUE(dry_run()) << "the lower-case value from the file turns dry-run on";
    load_env_file(dir.file("missing.env"));  // a missing file is no error
}

TEST(EnvFile, AFileThatCannotBeUsedIsLoggedAndIgnored) {
    test::TempDir dir;
    std::vector<std::string> paths;
#ifdef _WIN32
    paths.push_back("NUL");  // a device: never a file of settings
#else
    ASSERT_EQ(::mkfifo(dir.file("fifo.env").c_str(), 0600), 0);  // would block a plain read for ever
    std::filesystem::create_symlink("/dev/zero", dir.file("zero.env"));  // would read until memory runs out
    paths.push_back(dir.file("fifo.env"));
    paths.push_back(dir.file("zero.env"));
#endif
    paths.push_back(dir.mkdir("dir.env"));
    // The setting's 14 bytes come on top of MAX_ENV_FILE_SIZE, so the file is 14 bytes too large.
    // Its first line is valid on purpose: if an oversized file were loaded in part, QV_TEST_BIG
    // would be set and the check after the loop would fail.
    paths.push_back(dir.write("big.env", "QV_TEST_BIG=1\n" + std::string(MAX_ENV_FILE_SIZE, '#')));
    ScopedEnv big("QV_TEST_BIG", std::nullopt);
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        // A fresh capture for each path, so the error of one file cannot satisfy the check for the
        // next.
        test::LogLines logs("info");
        load_env_file(path);
        EXPECT_TRUE(logs.contains("[ERROR]"));
        EXPECT_TRUE(logs.contains("Cannot read environment file " + path + ": ")) << logs.lines().size();
    }
    EXPECT_FALSE(get_env("QV_TEST_BIG"));
    test::LogLines logs("debug");
    load_env_file(dir.file("missing.env"));
    // A missing parent folder counts as a missing file too, and even the debug level shows no line
    // for it.
    load_env_file(dir.file("no-dir/.env"));
    EXPECT_TRUE(logs.lines().empty()) << "a missing file leaves no trace";
}

TEST(Settings, DryRunNeedsTheExactLowerCaseWord) {
    // Dry-run can also come from this flag, so it is cleared to let the variable alone decide.
    set_dry_run_flag(false);
    // "true " with its trailing blank must fail as well: the value is compared without trimming.
    for (const char* value : {"True", "TRUE", "1", "yes", "true ", ""}) {
        ScopedEnv e("DRY_RUN", value);
        EXPECT_FALSE(dry_run()) << value;
    }
    ScopedEnv e("DRY_RUN", "true");
    EXPECT_TRUE(dry_run());
    // Dry-run brings the debug level with it, which is why the next test switches it off before it
    // looks at LOG_LEVEL.
    EXPECT_EQ(log_level(), LogLevel::debug);
}

TEST(Settings, LogLevelDefaultsToInfo) {
    ScopedEnv d("DRY_RUN", std::nullopt);
    set_dry_run_flag(false);
    {
        ScopedEnv l("LOG_LEVEL", std::nullopt);
        EXPECT_EQ(log_level(), LogLevel::info);
    }
    ScopedEnv l("LOG_LEVEL", "error");
    EXPECT_EQ(log_level(), LogLevel::error);
}

TEST(Settings, EmptyConfigDirMeansTheDefault) {
    ScopedEnv e("CONFIG_DIR", "");
#ifdef _WIN32
    {
        // The default folder is built on ProgramData when that is set and on C:\ProgramData when
        // it is not.
        ScopedEnv p("ProgramData", "D:\\Data");
        EXPECT_EQ(resolve_config_dir(), "D:\\Data\\quorvanta_agent");
    }
    ScopedEnv p("ProgramData", std::nullopt);
    EXPECT_EQ(resolve_config_dir(), "C:\\ProgramData\\quorvanta_agent");
#else
    EXPECT_EQ(resolve_config_dir(), "/etc/quorvanta_agent");
#endif
    // A second guard on the same variable: it ends first and puts back the empty text, then the
    // first one restores what was there before the test.
    ScopedEnv f("CONFIG_DIR", "/srv/agent");
    EXPECT_EQ(resolve_config_dir(), "/srv/agent");
}

#ifdef _WIN32
// No facilities are passed here, so the answer has only three members, with safe-side values for
// the two flags, and the reason goes to the log as an error.
TEST(UserContext, WithoutAccountFacilitiesTheReducedForm) {
    test::LogLines logs;
    EXPECT_EQ(get_user_context("C:\\ProgramData\\quorvanta_agent").dump(),
              R"({"username":"unknown","is_root":false,"is_user_install":false})");
    EXPECT_TRUE(logs.contains("[ERROR]") && logs.contains("Error getting user context: "));
}
#else
TEST(UserContext, PosixMembersInOrder) {
    ScopedEnv h("HOME", "/home/alice");
    // The folder is not inside /home/alice, but its path starts with that text, which is enough
    // for is_user_install.
    auto ctx = get_user_context("/home/alice2/cfg");
    std::vector<std::string> keys;
    for (auto& [k, v] : ctx.items()) keys.push_back(k);
    // The order matters as well as the names: the members come back in the order they were added,
    // not sorted.
    EXPECT_EQ(keys, (std::vector<std::string>{"username", "uid", "euid", "gid", "groupname", "groups", "is_root",
                                              "is_user_install", "config_dir", "home_dir"}));
    EXPECT_EQ(ctx["uid"], ::getuid());
    EXPECT_EQ(ctx["is_root"], ::getuid() == 0);
    EXPECT_TRUE(ctx["is_user_install"]) << "a plain text-prefix test";
    EXPECT_EQ(ctx["home_dir"], "/home/alice");
    EXPECT_EQ(ctx["config_dir"], "/home/alice2/cfg");
    EXPECT_FALSE(get_user_context("/etc/quorvanta_agent")["is_user_install"]);
}

TEST(UserContext, OneUnknownSupplementaryGroupTurnsAllIntoNumbers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change groups";
    // Changing groups affects the whole process, so it happens in a child and the test run keeps
    // its own. The first function sets up the groups and tells whether that worked; the second
    // gives the text to compare.
    auto out = test::run_in_child(
        [] {
            gid_t groups[] = {0, 54321};  // 54321 has no entry in the group database
            return ::getgrgid(54321) == nullptr && ::setgroups(2, groups) == 0;
        },
        [] { return get_user_context("/etc/quorvanta_agent")["groups"].dump(); });
    ASSERT_TRUE(out);
    // Group 0 is given as a number too, because names are used only if every group has one.
    EXPECT_EQ(*out, R"(["0","54321"])");
}
#endif

namespace {
// Stands in for the Windows account calls, so the Windows form can be tested on any platform. By
// default there is no login name and the user is an administrator; admin_fails makes that question
// throw instead.
struct FakeWindows : WindowsUserFacilities {
    std::optional<std::string> login;
    bool admin_fails = false;
    std::string user_profile_dir() const override { return "C:\\Users\\bob"; }
    std::optional<std::string> login_name() const override { return login; }
    bool is_user_an_admin() const override {
        if (admin_fails) throw std::runtime_error("shell32 unavailable");
        return true;
    }
};
}  // namespace

TEST(UserContext, WindowsForm) {
    FakeWindows win;
    win.login = "bob";
    auto ctx = windows_user_context("C:\\Users\\bob\\quorvanta_agent", win);
    // On Windows is_root repeats the administrator answer, and is_user_install is true because the
    // folder lies under the profile folder. The doubled backslashes in the raw string are JSON
    // escapes.
    EXPECT_EQ(ctx.dump(),
              R"({"username":"bob","is_admin":true,"is_root":true,"is_user_install":true,)"
              R"("config_dir":"C:\\Users\\bob\\quorvanta_agent","home_dir":"C:\\Users\\bob","os_family":"windows"})");
}

TEST(UserContext, WindowsFacilitiesGiveTheWindowsForm) {
    FakeWindows win;
    win.login = "bob";
    auto ctx = get_user_context("C:\\ProgramData\\quorvanta_agent", &win);
    // The same call is made everywhere, but the facilities passed in are used only on Windows.
    if (is_windows()) {
        EXPECT_EQ(ctx["username"], "bob");
        EXPECT_EQ(ctx["os_family"], "windows");
    } else {
        EXPECT_FALSE(ctx.contains("os_family")) << "elsewhere the account databases answer";
    }
}

TEST(UserContext, WindowsFallbacks) {
    test::LogLines logs;
    FakeWindows win;
    // The login name is left empty as well, so both fallbacks run: USERNAME replaces the name, and
    // the failed administrator check counts as false instead of ending the call.
    win.admin_fails = true;
    {
        ScopedEnv u("USERNAME", "carol");
        auto ctx = windows_user_context("C:\\ProgramData\\quorvanta_agent", win);
        EXPECT_EQ(ctx["username"], "carol");
        EXPECT_EQ(ctx["is_admin"], false);
        EXPECT_EQ(ctx["is_user_install"], false);
    }
    EXPECT_TRUE(logs.contains("[ERROR]") && logs.contains("Could not determine Windows admin status: shell32 unavailable"));
    // With neither a login name nor USERNAME, the name ends as "unknown".
    ScopedEnv u("USERNAME", std::nullopt);
    EXPECT_EQ(windows_user_context("x", win)["username"], "unknown");
}
