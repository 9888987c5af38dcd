// needs: sh
#include "storage/disk_health_windows.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "storage/fake_tools.h"
#include "support/fake_powershell.h"
#include "support/log_capture.h"

namespace qv {
namespace {

using test::FakePowerShell;
using test::storage_fixture;
using Status = CommandResult::Status;

// Both queries start out answered from fixtures, and a test replaces the answer it is about before
// it hands the fake to disk_health_windows_with(). The path from query text to merged JSON then
// runs without a real PowerShell. The fake keeps the commands and timeouts it was given, so the
// runs can be checked as well as the result.
class DiskHealth : public ::testing::Test {
protected:
    void SetUp() override {
        shell.answers[storage::PHYSICAL_DISK_QUERY] = FakePowerShell::completed(storage_fixture("powershell/physical-disks.json"));
        shell.answers[storage::RELIABILITY_QUERY] =
            FakePowerShell::completed(storage_fixture("powershell/reliability-counters.json"));
    }
    FakePowerShell shell;
    test::LogLines lines;
};

// The collector exists on Windows only, by its descriptor. Elsewhere there
// is no PowerShell, so a direct call answers null; on Windows the system's
// PowerShell answers a list (Wine's powershell.exe prints nothing: an empty
// one).
TEST_F(DiskHealth, OtherSystemsGetNull) {
    EXPECT_FALSE(exists_on(storage::DISK_HEALTH_COLLECTOR.systems, false));
    EXPECT_TRUE(exists_on(storage::DISK_HEALTH_COLLECTOR.systems, true));
    const Json disks = disk_health_windows();
#ifdef _WIN32
    EXPECT_TRUE(disks.is_array()) << disks.dump() << lines.all();
#else
    EXPECT_TRUE(disks.is_null());
#endif
}

TEST_F(DiskHealth, CountersAttachByObjectIdThenSerialNumber) {
    Json disks = disk_health_windows_with(shell);
    // The expected records come from the same fixtures the fake replays, so the one difference
    // allowed is the added reliability key.
    Json expected_disks = Json::parse(storage_fixture("powershell/physical-disks.json"));
    Json counters = Json::parse(storage_fixture("powershell/reliability-counters.json"));
    // Three disks but counters for only two: the third must come back without a reliability key.
    ASSERT_EQ(disks.size(), 3u);
    expected_disks[0]["reliability"] = counters[0];  // by ObjectId
    expected_disks[1]["reliability"] = counters[1];  // by SerialNumber
    // Comparing the dumped text also fixes the key order: reliability has to come last.
    EXPECT_EQ(disks.dump(), expected_disks.dump());  // everything else passed through as it came
    EXPECT_EQ(shell.commands, (std::vector<std::string>{storage::PHYSICAL_DISK_QUERY, storage::RELIABILITY_QUERY}));
    EXPECT_EQ(shell.timeouts, (std::vector<double>{5, 5}));
}

TEST_F(DiskHealth, ObjectIdWinsOverSerialNumberAndLaterDuplicatesWin) {
    // The first disk can match by either id, the third only by its serial number because its
    // ObjectId is empty. The bare 7 is no object and has to stay in its place.
    shell.answers[storage::PHYSICAL_DISK_QUERY] =
        FakePowerShell::completed(R"([{"ObjectId": "obj", "SerialNumber": "ser"}, 7, {"ObjectId": "", "SerialNumber": "ser"}])");
    // "obj" occurs twice and the later entry replaces the earlier, so the first disk gets Wear 3,
    // not 2 and not the serial number's 1. The string "x" is skipped without spoiling the list.
    shell.answers[storage::RELIABILITY_QUERY] = FakePowerShell::completed(
        R"([{"DeviceId": "ser", "Wear": 1}, {"DeviceId": "obj", "Wear": 2}, {"DeviceId": "obj", "Wear": 3}, "x"])");
    Json disks = disk_health_windows_with(shell);
    EXPECT_EQ(disks.dump(),
              R"([{"ObjectId":"obj","SerialNumber":"ser","reliability":{"DeviceId":"obj","Wear":3}},7,)"
              R"({"ObjectId":"","SerialNumber":"ser","reliability":{"DeviceId":"ser","Wear":1}}])");
}

TEST_F(DiskHealth, ShapesOfThePowerShellAnswer) {
    struct Case {
        const char* what;
        CommandResult disks;
        Json expected;       // null: the collector's result is null
        const char* logged;  // debug line expected, or nullptr
    } cases[] = {
        {"single bare object", FakePowerShell::completed(storage_fixture("powershell/physical-disk-single.json")),
         Json::array({Json::parse(storage_fixture("powershell/physical-disk-single.json"))}), nullptr},
        {"nothing printed", FakePowerShell::completed(" \r\n"), Json::array(), nullptr},
        {"a number", FakePowerShell::completed("42"), nullptr, "disk_health_windows: unexpected JSON shape: number"},
        {"not JSON", FakePowerShell::completed("WARNING: x"), nullptr, "disk_health_windows: JSON parse failed: "},
        {"timed out", FakePowerShell::failed(Status::timed_out, "TimeoutExpired"), nullptr,
         "disk_health_windows: PowerShell timed out after 5s"},
        {"not found", FakePowerShell::failed(Status::not_found, "ENOENT: no powershell"), nullptr,
         "disk_health_windows: PowerShell not found: ENOENT: no powershell"},
    };
    for (const auto& c : cases) {
        shell.answers[storage::PHYSICAL_DISK_QUERY] = c.disks;
        // The fake's records live through all cases; without this the count below would include
        // earlier runs.
        shell.commands.clear();
        // A capture of its own for each case, so that a line logged by an earlier one can't
        // satisfy the check.
        test::LogLines log;
        Json result = disk_health_windows_with(shell);
        if (c.expected.is_null()) {
            EXPECT_TRUE(result.is_null()) << c.what;
            EXPECT_EQ(shell.commands.size(), 1u) << c.what << ": no counter query after a failed disk query";
        } else {
            // The single disk has its counter by SerialNumber.
            if (!c.expected.empty()) {
                EXPECT_EQ(result[0]["reliability"]["DeviceId"], "WD-WCC7K1234567") << c.what;
            }
            // Only the size is compared, since the returned disk carries a reliability key that
            // the fixture lacks. For blank output it is 0: no disks is an answer, not a failure.
            EXPECT_EQ(result.size(), c.expected.size()) << c.what;
        }
        if (c.logged) {
            EXPECT_TRUE(log.contains(std::string("[DEBUG]")) && log.contains(c.logged)) << c.what;
        }
    }
}

TEST_F(DiskHealth, ExitStatusLogsTheStartOfStandardError) {
    // The part that must survive is 35 characters of message, 2 for the line break and 163 of the
    // 300 x: 200 together. The closing byte 0xff is not valid UTF-8 and lies behind the cut.
    std::string err = "Get-CimInstance : Invalid namespace\r\n" + std::string(300, 'x') + "\xff";
    shell.answers[storage::PHYSICAL_DISK_QUERY] = FakePowerShell::completed("", 1, "  " + err);
    Json result = disk_health_windows_with(shell);
    EXPECT_TRUE(result.is_null());
    std::string line;
    for (const auto& l : lines.lines())
        if (l.find("disk_health_windows: PowerShell exit 1: ") != std::string::npos) line = l;
    ASSERT_FALSE(line.empty());
    // 200 characters of the trimmed text, on one line.
    EXPECT_NE(line.find("Get-CimInstance : Invalid namespace\\r\\n" + std::string(163, 'x')), std::string::npos) << line;
    // Together with the check above this pins the cut to exactly 200. The line break counts as 2
    // there, although it is logged as 4 characters.
    EXPECT_EQ(line.find(std::string(164, 'x')), std::string::npos);
}

TEST_F(DiskHealth, CounterQueryFailureDropsOnlyTheCounters) {
    // A timeout, a non-zero exit, no output and JSON of the wrong shape. The disks were already
    // read by then and are returned as they came, without a reliability key.
    for (auto failure : {FakePowerShell::failed(Status::timed_out, "TimeoutExpired"),
                         FakePowerShell::completed("", 1, "denied"), FakePowerShell::completed(""),
                         FakePowerShell::completed("\"text\"")}) {
        shell.answers[storage::RELIABILITY_QUERY] = failure;
        Json disks = disk_health_windows_with(shell);
        EXPECT_EQ(disks, Json::parse(storage_fixture("powershell/physical-disks.json")));
    }
}

#ifdef _WIN32
// The system's PowerShell through the runner (batch stand-ins are refused by
// the runner, so the real one is run: under Wine a stub that prints nothing);
// a search path without it gives the runner's not-found failure, which the
// collector logs and answers with null.
TEST(PowerShellRunner, SystemPowerShellAndAPathWithoutIt) {
    CommandResult r = platform::system_powershell().run(storage::PHYSICAL_DISK_QUERY, 30);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.returncode, 0);

    test::TempDir dir;
    Environment env = get_clean_env();
    env["PATH"] = dir.mkdir("empty");
    platform::CommandPowerShell missing(env);
    r = missing.run("Get-X", 5);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("powershell"), std::string::npos) << r.error;
    test::LogLines lines;
    EXPECT_TRUE(disk_health_windows_with(missing).is_null());
    EXPECT_TRUE(lines.contains("disk_health_windows: PowerShell not found: ")) << lines.all();
}
#else
// The command line through the runner, with a PowerShell of our own on the PATH.
TEST(PowerShellRunner, RunsTheCommandTextAsOneArgument) {
    test::TempDir dir;
    // Prints each argument with a bar behind it, so the output shows where one argument ends and
    // the next begins.
    dir.write("bin/powershell", "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done\n");
    std::filesystem::permissions(dir / "bin/powershell", std::filesystem::perms::owner_all);
    Environment env = get_clean_env();
    // The joined text is a whole search path: the directory's own bin comes first, so the script
    // is found before any installed PowerShell.
    env["PATH"] = dir / "bin:/usr/bin:/bin";
    platform::CommandPowerShell shell(env);
    // The bar, the semicolon and $env:PATH would all mean something to sh; they must reach
    // PowerShell untouched.
    CommandResult r = shell.run("Get-X | ConvertTo-Json; echo $env:PATH", 5);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.out, "-NoProfile|-NonInteractive|-Command|Get-X | ConvertTo-Json; echo $env:PATH|");
}
#endif

}  // namespace
}  // namespace qv
