// needs: root
// The policy file: read from the configuration directory, refused with one
// line when it is malformed, too large or writable by other accounts, and
// replaced (or dropped) on every load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>

#include "agent/policy_file.h"
#include "core/env.h"
#ifdef _WIN32
#include "core/windows/windows_text.h"
#endif
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Fixture that writes a policy file into its own temporary directory, loads that directory, and
// then checks three things: the returned policy, local_policy() and the captured log lines.
class PolicyFileTest : public ::testing::Test {
protected:
    // local_policy() takes no argument, so the policy in force outlives a test. Without this
    // reset, the next test would start with the policy of the last one.
    void TearDown() override { set_local_policy(nullptr); }
    // Writes or overwrites policy.json and returns its path. The mode is set after the text, so a
    // rewrite also resets an earlier mode on POSIX. On Windows only bit 0002 counts: 0666 has it
    // and adds the entry for Everyone, 0600 does not.
    std::string write(const std::string& text, mode_t mode = 0600) {
        std::string path = dir.write("policy.json", text);
#ifdef _WIN32
        // Write access for others is an entry for Everyone in the file's ACL.
        if (mode & 0002) grant_everyone_write(path);
#else
        ::chmod(path.c_str(), mode);
#endif
        return path;
    }
#ifdef _WIN32
    // Returns void because the ASSERT macros can only leave a void function.
    static void grant_everyone_write(const std::string& path) {
        const std::wstring wide = widen(path);
        PACL old_acl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        // old_acl points into the block that descriptor owns. It is therefore not freed itself,
        // and descriptor has to live until the new list is built from it.
        ASSERT_EQ(::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                          &old_acl, nullptr, &descriptor),
                  ERROR_SUCCESS);
        EXPLICIT_ACCESS_W everyone{};
        everyone.grfAccessPermissions = FILE_GENERIC_WRITE | FILE_GENERIC_READ;
        // GRANT_ACCESS merges the entry with those in old_acl, so the account running the test
        // keeps its own access.
        everyone.grfAccessMode = GRANT_ACCESS;
        everyone.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
        everyone.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
        everyone.Trustee.ptstrName = const_cast<wchar_t*>(L"Everyone");
        PACL new_acl = nullptr;
        ASSERT_EQ(::SetEntriesInAclW(1, &everyone, old_acl, &new_acl), ERROR_SUCCESS);
        // DACL_SECURITY_INFORMATION limits the change to the access list; the owner and group of
        // the file stay as they were.
        EXPECT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(wide.c_str()), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION, nullptr, nullptr, new_acl, nullptr),
                  ERROR_SUCCESS);
        ::LocalFree(new_acl);
        ::LocalFree(descriptor);
    }
#endif
    // The policy file's name in log lines.
    std::string policy_path() const { return dir.path() + PATH_SEPARATOR + "policy.json"; }
    test::TempDir dir;
};

// Captures from debug level, so that even a debug line about the missing file would fail the test.
TEST_F(PolicyFileTest, NoFileMeansNoPolicyAndNoLine) {
    test::LogLines logs("debug");
    EXPECT_EQ(load_local_policy(dir.path()), nullptr);
    EXPECT_EQ(local_policy(), nullptr);
    EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(PolicyFileTest, LoadsReplacesAndDropsThePolicy) {
    write(R"({"deny_collectors": ["docker"]})");
    test::LogLines logs("info");
    auto first = load_local_policy(dir.path());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(local_policy(), first);
    EXPECT_FALSE(local_policy()->collector_allowed("docker"));
    // ElementsAre with one matcher also demands that exactly one line was logged.
    EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr("Local policy loaded from " + policy_path())));

    // A reload tightens it.
    write(R"({"deny_collectors": ["docker", "snmp"]})");
    load_local_policy(dir.path());
    EXPECT_FALSE(local_policy()->collector_allowed("snmp"));

    // Drops the lines of both loads, so that the removal has to account for the only line left.
    logs.clear();
    std::filesystem::remove(policy_path());
    EXPECT_EQ(load_local_policy(dir.path()), nullptr);
    EXPECT_EQ(local_policy(), nullptr);
    EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr("Local policy " + policy_path() + " removed")));
}

TEST_F(PolicyFileTest, RefusedFilesLeaveNoPolicyInForce) {
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        const char* reason;
    };
    // Each text has one fault. The large one is well-formed JSON of 22 + 70000 + 3 = 70025 bytes,
    // so only the limit of 65536 can refuse it. The last text would be accepted with mode 0600.
    // That case stands last because write() has no step that takes the entry for Everyone away
    // again on Windows.
    const Case cases[] = {
        {"not JSON", "{deny", 0600, "not valid JSON"},
        {"unknown member", R"({"deny": ["docker"]})", 0600, "unknown member 'deny'"},
        {"too large", "{\"deny_collectors\": [\"" + std::string(70000, 'x') + "\"]}", 0600, "larger than 65536 bytes"},
        {"writable by everyone", R"({"send_packages": false})", 0666, "writable by everyone"},
    };
    for (const auto& c : cases) {
        // A good policy first: a refused file must not leave it in force.
        write(R"({"deny_collectors": ["docker"]})");
        // Proves that there is a policy to lose; otherwise the null checks below would pass
        // without showing anything.
        ASSERT_NE(load_local_policy(dir.path()), nullptr);
        write(c.text, c.mode);
        // Starts capturing after the good load, so its line is not counted among those of the
        // refusal.
        test::LogLines logs("info");
        EXPECT_EQ(load_local_policy(dir.path()), nullptr) << c.name;
        EXPECT_EQ(local_policy(), nullptr) << c.name;
        // Has to be an ASSERT, since the checks below index the first line.
        ASSERT_EQ(logs.lines().size(), 1u) << c.name;
        EXPECT_THAT(logs.lines()[0], HasSubstr("[ERROR]")) << c.name;
        EXPECT_THAT(logs.lines()[0], HasSubstr("Local policy " + policy_path() + " refused: ")) << c.name;
        EXPECT_THAT(logs.lines()[0], HasSubstr(c.reason)) << c.name;
        EXPECT_THAT(logs.lines()[0], HasSubstr("running without a local policy")) << c.name;
    }
}

// Owners and modes: POSIX only.
#ifndef _WIN32
TEST_F(PolicyFileTest, FilesOtherAccountsCanWriteAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to other accounts";
    std::string path = write(R"({"send_packages": false})");
    // The mode is still 0600 here, so ownership alone must cause the refusal: an owner other than
    // root could rewrite the file.
    ASSERT_EQ(::chown(path.c_str(), 4321, 0), 0);
    test::LogLines logs("info");
    EXPECT_EQ(load_local_policy(dir.path()), nullptr);
    EXPECT_THAT(logs.all(), HasSubstr("owned by uid 4321"));

    // Gives the file back to root, so that the group's write bit in 0620 is the only reason left.
    ASSERT_EQ(::chown(path.c_str(), 0, 4321), 0);
    ::chmod(path.c_str(), 0620);
    logs.clear();
    EXPECT_EQ(load_local_policy(dir.path()), nullptr);
    EXPECT_THAT(logs.all(), HasSubstr("writable by group 4321"));

    // Read-only for that group is fine; so is root's own group writing it.
    ::chmod(path.c_str(), 0640);
    EXPECT_NE(load_local_policy(dir.path()), nullptr);
    // Mode 0660 sets the same group write bit that was refused for group 4321. Group 0 makes the
    // difference.
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ::chmod(path.c_str(), 0660);
    EXPECT_NE(load_local_policy(dir.path()), nullptr);
}
#endif

}  // namespace
}  // namespace qv
