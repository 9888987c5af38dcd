// The policy file: read from the configuration directory, refused with one
// line when it is malformed, too large or writable by other accounts, and
// replaced (or dropped) on every load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "agent/policy_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class PolicyFileTest : public ::testing::Test {
protected:
    void TearDown() override { set_local_policy(nullptr); }
    std::string write(const std::string& text, mode_t mode = 0600) {
        std::string path = dir.write("policy.json", text);
        ::chmod(path.c_str(), mode);
        return path;
    }
    test::TempDir dir;
};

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
    EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr("Local policy loaded from " + dir.path() + "/policy.json")));

    // A reload tightens it.
    write(R"({"deny_collectors": ["docker", "snmp"]})");
    load_local_policy(dir.path());
    EXPECT_FALSE(local_policy()->collector_allowed("snmp"));

    logs.clear();
    ::unlink((dir.path() + "/policy.json").c_str());
    EXPECT_EQ(load_local_policy(dir.path()), nullptr);
    EXPECT_EQ(local_policy(), nullptr);
    EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr("Local policy " + dir.path() + "/policy.json removed")));
}

TEST_F(PolicyFileTest, RefusedFilesLeaveNoPolicyInForce) {
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        const char* reason;
    };
    const Case cases[] = {
        {"not JSON", "{deny", 0600, "not valid JSON"},
        {"unknown member", R"({"deny": ["docker"]})", 0600, "unknown member 'deny'"},
        {"too large", "{\"deny_collectors\": [\"" + std::string(70000, 'x') + "\"]}", 0600, "larger than 65536 bytes"},
        {"writable by everyone", R"({"send_packages": false})", 0666, "writable by everyone"},
    };
    for (const auto& c : cases) {
        // A good policy first: a refused file must not leave it in force.
        write(R"({"deny_collectors": ["docker"]})");
        ASSERT_NE(load_local_policy(dir.path()), nullptr);
        write(c.text, c.mode);
        test::LogLines logs("info");
        EXPECT_EQ(load_local_policy(dir.path()), nullptr) << c.name;
        EXPECT_EQ(local_policy(), nullptr) << c.name;
        ASSERT_EQ(logs.lines().size(), 1u) << c.name;
        EXPECT_THAT(logs.lines()[0], HasSubstr("[ERROR]")) << c.name;
        EXPECT_THAT(logs.lines()[0], HasSubstr("Local policy " + dir.path() + "/policy.json refused: ")) << c.name;
        EXPECT_THAT(logs.lines()[0], HasSubstr(c.reason)) << c.name;
        EXPECT_THAT(logs.lines()[0], HasSubstr("running without a local policy")) << c.name;
    }
}

TEST_F(PolicyFileTest, FilesOtherAccountsCanWriteAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to other accounts";
    std::string path = write(R"({"send_packages": false})");
    ASSERT_EQ(::chown(path.c_str(), 4321, 0), 0);
    test::LogLines logs("info");
    EXPECT_EQ(load_local_policy(dir.path()), nullptr);
    EXPECT_THAT(logs.all(), HasSubstr("owned by uid 4321"));

    ASSERT_EQ(::chown(path.c_str(), 0, 4321), 0);
    ::chmod(path.c_str(), 0620);
    logs.clear();
    EXPECT_EQ(load_local_policy(dir.path()), nullptr);
    EXPECT_THAT(logs.all(), HasSubstr("writable by group 4321"));

    // Read-only for that group is fine; so is root's own group writing it.
    ::chmod(path.c_str(), 0640);
    EXPECT_NE(load_local_policy(dir.path()), nullptr);
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ::chmod(path.c_str(), 0660);
    EXPECT_NE(load_local_policy(dir.path()), nullptr);
}

}  // namespace
}  // namespace qv
