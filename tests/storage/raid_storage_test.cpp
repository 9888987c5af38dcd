// needs: linux sh
#include "storage/raid_storage.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/debug.h"
#include "storage/fake_tools.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace qv {
namespace {

using test::errors_of;
using test::FakeTools;
using test::storage_fixture;

// mdadm's times are local: the tests read them as UTC.
class UtcZone : public ::testing::Environment {
public:
    // Runs once, before the first test of the program. tzset() makes the C library read TZ again;
    // the epochs expected below hold only in UTC, for example 14:22:31 on 9 January 2024 as
    // 1704810151.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};
// Initialising this constant registers the environment before main() runs the tests. googletest
// owns and deletes the object, so nothing here may delete it.
const auto* const utc_zone = ::testing::AddGlobalTestEnvironment(new UtcZone);

// The iterators aren't strings, so the braces pick the vector's range constructor, which copies
// the literals into std::string.
std::vector<std::string> lines_of(std::initializer_list<const char*> lines) { return {lines.begin(), lines.end()}; }

// --- parsing ---------------------------------------------------------------

TEST(RaidParse, MdstatListsArraysInFileOrder) {
    // md1 before md0: the order is that of the file, not of the names.
    EXPECT_EQ(parse_mdstat(storage_fixture("mdadm/mdstat")),
              (std::vector<std::string>{"/dev/md1", "/dev/md0", "/dev/md2"}));
    EXPECT_TRUE(parse_mdstat("Personalities : \nunused devices: <none>\n").empty());
}

TEST(RaidParse, CleanMirrorRecordKeyForKey) {
    Json record = parse_raid_detail(storage_fixture("mdadm/md0-detail.txt"), "/dev/md0");
    // Dumps are compared, so key order counts too; parsing the literal first only removes its
    // layout. The raw string needs the delimiter j because its text contains a closing parenthesis
    // followed by a quote. A label the array lacks still gives its keys, with null, as chunk_size
    // does for this mirror.
    EXPECT_EQ(record.dump(), Json::parse(R"j({
        "device": "md0", "raid_level": "raid1", "state": ["clean"],
        "active_devices": 2, "total_devices": 2, "failed_devices": 0, "spare_devices": 0, "working_devices": 2,
        "component_devices": [
            {"number": 0, "major": 8, "minor": 1, "raid_device": 0, "state": ["active", "sync"], "device": "/dev/sda1"},
            {"number": 1, "major": 8, "minor": 17, "raid_device": 1, "state": ["active", "sync"], "device": "/dev/sdb1"}],
        "version": "1.2",
        "creation_time": "Tue Jan  9 14:22:31 2024", "creation_time_epoch": 1704810151,
        "update_time": "Mon Mar  4 10:12:05 2024", "update_time_epoch": 1709547125,
        "array_size": "976630464 (931.39 GiB 1000.07 GB)", "array_size_num": 976630464,
        "used_dev_size": "976630464 (931.39 GiB 1000.07 GB)", "used_dev_size_num": 976630464,
        "chunk_size": null, "chunk_size_num": null,
        "events": "18734", "events_num": 18734,
        "name": "storage01:0  (local to host storage01)", "uuid": "3f8e2a1c:5b7d9e04:a1c2b3d4:e5f60718",
        "persistence": "Superblock is persistent", "consistency_policy": "bitmap",
        "resync_status": null, "resync_status_percent": null, "check_status": null, "check_status_percent": null,
        "rebuild_status": null, "rebuild_status_percent": null, "preferred_minor": null, "physical_disks": null
    })j").dump());
}

TEST(RaidParse, DegradedArraysRebuildSparesAndRemovedSlots) {
    Json md1 = parse_raid_detail(storage_fixture("mdadm/md1-detail.txt"), "/dev/md1");
    EXPECT_EQ(md1["state"], Json::parse(R"(["clean", "degraded", "recovering"])"));
    EXPECT_EQ(md1["rebuild_status"], "45% complete");
    // The integer in front of the percent sign, beside the text it was taken from.
    EXPECT_EQ(md1["rebuild_status_percent"], 45);
    EXPECT_EQ(md1["chunk_size"], "512K");
    // The unit is dropped, not applied: 512K gives 512 and not 524288.
    EXPECT_EQ(md1["chunk_size_num"], 512);
    EXPECT_EQ(md1["spare_devices"], 2);
    // Rows stay in the table's order, here 0, 4, 3, 5. The spare sde1 is rebuilding into slot 1
    // and has that number, while the idle spare sdf1 has no slot and gets null.
    EXPECT_EQ(md1["component_devices"], Json::parse(R"([
        {"number": 0, "major": 8, "minor": 33, "raid_device": 0, "state": ["active", "sync"], "device": "/dev/sdc1"},
        {"number": 4, "major": 8, "minor": 65, "raid_device": 1, "state": ["spare", "rebuilding"], "device": "/dev/sde1"},
        {"number": 3, "major": 8, "minor": 49, "raid_device": 2, "state": ["active", "sync"], "device": "/dev/sdd1"},
        {"number": 5, "major": 8, "minor": 81, "raid_device": null, "state": ["spare"], "device": "/dev/sdf1"}])"));

    Json md2 = parse_raid_detail(storage_fixture("mdadm/md2-detail.txt"), "/dev/md2");
    EXPECT_EQ(md2["events"], "0.412");  // not all digits: kept as text, no number
    EXPECT_TRUE(md2["events_num"].is_null());
    // 23:59:59 on 29 February 2024, one second before March.
    EXPECT_EQ(md2["creation_time_epoch"], 1709251199);  // a leap day
    EXPECT_EQ(md2["component_devices"], Json::parse(R"([
        {"number": 1, "major": 8, "minor": 97, "raid_device": 1, "state": ["active", "sync"], "device": "/dev/sdg1"},
        {"number": 0, "major": 8, "minor": 113, "raid_device": null, "state": ["faulty"], "device": "/dev/sdh1"}])"));
}

TEST(RaidParse, SmallPieces) {
    // Two of the six lines make records. The heading and the removed slot don't start with a
    // number, "2 8 33" is too short and the blank line has nothing. The row without state words
    // keeps its device and gets an empty state list.
    EXPECT_EQ(storage::detail::parse_device_table(lines_of({"Number   Major   Minor   RaidDevice State", "0 8 1 0 active sync /dev/sda1",
                                            "1 8 17 1 /dev/sdb1", "2 8 33", "", "-  0 0 2 removed"})),
              Json::parse(R"([
        {"number": 0, "major": 8, "minor": 1, "raid_device": 0, "state": ["active", "sync"], "device": "/dev/sda1"},
        {"number": 1, "major": 8, "minor": 17, "raid_device": 1, "state": [], "device": "/dev/sdb1"}])"));
    // Four numbers are enough for a record; with nothing after them the device is null.
    EXPECT_EQ(storage::detail::parse_device_table(lines_of({"3 8 33 2"}))[0].dump(),
              R"({"number":3,"major":8,"minor":33,"raid_device":2,"state":[],"device":null})");

    struct SizeCase {
        const char* text;
        Json expected;
    } sizes[] = {{"512K", 512}, {"1953260544 (1862.77 GiB 2000.14 GB)", 1953260544}, {"", nullptr}, {"K512", nullptr}};
    // The leading digits count and what follows is ignored, so text that starts with a letter
    // gives null, not 0.
    for (const auto& c : sizes) EXPECT_EQ(storage::detail::parse_size_with_units(c.text), c.expected) << c.text;

    struct TimeCase {
        const char* text;
        Json expected;
    } times[] = {{"Tue Jan  9 14:22:31 2024", 1704810151},
                 {"tue jan 9 14:22:31 2024", 1704810151},
                 {"Thu Jan  1 00:00:00 1970", 0},
                 {"", nullptr},
                 {"2024-01-09 14:22:31", nullptr},
                 {"Tue Jan 32 14:22:31 2024", nullptr},
                 {"Fri Feb 30 10:00:00 2024", nullptr},
                 {"Tue Jan  9 24:22:31 2024", nullptr},
                 {"Tue Jan  9 14:22:31 2024 extra", nullptr},
                 {"Tue Foo  9 14:22:31 2024", nullptr}};
    // Case and the width of blanks don't matter, but impossible dates do: 30 February and hour 24
    // give null instead of rolling over to a later day, as mktime() by itself would do. The epoch
    // 0 is a valid result and must not be taken for null.
    for (const auto& c : times) EXPECT_EQ(storage::detail::parse_timestamp(c.text), c.expected) << c.text;
}

TEST(RaidParse, AValueThatMustBeAnIntegerDropsTheArray) {
    for (const char* line : {"Active Devices : two", "Preferred Minor : 0x1", "Resync Status : 12.5% complete"}) {
        std::string detail = std::string("/dev/md9:\n        Raid Level : raid1\n") + line + "\n";
        // The exception leaves no partial record behind; the collector turns it into an error line
        // and goes on with the other arrays, as the "non-integer count" case below shows.
        EXPECT_THROW(parse_raid_detail(detail, "/dev/md9"), std::exception) << line;
    }
    // Labels outside the record are ignored; a line without " : " too.
    Json r = parse_raid_detail("Raid Devices : 2\nState: broken\n  Check Status : 3% complete\n", "/dev/md9");
    EXPECT_TRUE(r["state"].is_null());
    EXPECT_EQ(r["check_status_percent"], 3);
}

// --- the collector with fake tools ------------------------------------------

class RaidCollector : public ::testing::Test {
public:  // the table of cases below sets the host up through these
    // Also called by hand between the cases of FailuresAreContained, so it has to set up the whole
    // host again, including the mdstat path, which a case may point elsewhere.
    void SetUp() override {
        tools.tools_present();
        mdstat = tools.dir().write("mdstat", storage_fixture("mdadm/mdstat"));
        for (const char* md : {"md0", "md1", "md2"})
            tools.answer(std::string("mdadm --detail /dev/") + md,
                         storage_fixture(std::string("mdadm/") + md + "-detail.txt"));
    }

    // Takes mdstat as it is at the call, so a test that changes the path does so before this. A
    // new object starts with empty caches.
    RaidStorage storage(double run_timeout = 10.0) { return RaidStorage(tools.settings(run_timeout), clock, mdstat); }

    FakeTools tools;
    test::ManualClock clock{1'000'000.0};
    std::string mdstat;
};

TEST_F(RaidCollector, EveryArrayWithTheMdadmVersion) {
    auto raid = storage();
    Json result;
    auto errors = errors_of([&] { result = raid.collect(); });
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0]["device"], "md1");
    EXPECT_EQ(result[1]["device"], "md0");
    EXPECT_EQ(result[2]["device"], "md2");
    for (const auto& r : result) {
        EXPECT_EQ(r["mdadm_version"], "mdadm - v4.2 - 2021-12-30 - Debian 4.2-5");
        // The version is added behind the parsed keys, so device stays first and mdadm_version
        // comes last.
        EXPECT_EQ(r.items().begin().key(), "device");
        EXPECT_EQ((--r.end()).key(), "mdadm_version");
    }
    // The cache: nothing runs for 60 seconds.
    const auto calls = tools.calls().size();
    // The two steps land 59.9 and 60.1 seconds after the first collect(): one just inside the
    // cache's life, the other just past it.
    clock.advance(59.9);
    EXPECT_EQ(raid.collect(), result);
    EXPECT_EQ(tools.calls().size(), calls);
    clock.advance(0.2);
    raid.collect();
    EXPECT_GT(tools.calls().size(), calls);
}

TEST_F(RaidCollector, FailuresAreContained) {
    struct Case {
        const char* what;
        // Gets the fixture as an argument, since the lambdas run later, once per case. C++ lets
        // code in the derived test class reach protected members only through its own type, so the
        // fixture's members have to be public for this.
        std::function<void(RaidCollector&)> setup;
        std::vector<std::string> errors;  // prefixes, in order
        std::size_t arrays;
    } cases[] = {
        {"detail exits non-zero",
         [](RaidCollector& t) { t.tools.answer("mdadm --detail /dev/md0", "", 1, "mdadm: cannot open /dev/md0\n"); },
         {"Error fetching RAID info for device /dev/md0: "}, 2},
        {"non-integer count",
         [](RaidCollector& t) {
             t.tools.answer("mdadm --detail /dev/md2", "/dev/md2:\n    Active Devices : lots\n");
         },
         {"Error fetching RAID info for device /dev/md2: "}, 2},
        {"mdstat unreadable", [](RaidCollector& t) { t.mdstat = t.tools.dir() / "missing"; },
         {"Error reading /proc/mdstat: ENOENT", "No RAID devices found"}, 0},
        {"no arrays", [](RaidCollector& t) { t.tools.dir().write("mdstat", "Personalities : \nunused devices: <none>\n"); },
         {"No RAID devices found"}, 0},
        {"version query fails",
         [](RaidCollector& t) {
             t.tools.sudo_refuses_repeats();  // the check passes, the version query after it fails
             // These command lines run for the first time, so sudo lets them through; the answer
             // itself has to fail.
             for (const char* md : {"md0", "md1", "md2"})
                 t.tools.answer(std::string("mdadm --detail /dev/") + md, "", 1, "sudo: a password is required\n");
         },
         {"Error fetching mdadm version: ", "Error fetching RAID info for device /dev/md1: ",
          "Error fetching RAID info for device /dev/md0: ", "Error fetching RAID info for device /dev/md2: "},
         0},
    };
    for (auto& c : cases) {
        tools.dir().write("mdstat", storage_fixture("mdadm/mdstat"));
        // Forgets the refusal and the command lines seen, which would otherwise carry over into a
        // later case.
        tools.sudo_allows_all();
        SetUp();
        c.setup(*this);
        auto raid = storage();
        Json result;
        auto errors = errors_of([&] { result = raid.collect(); });
        ASSERT_EQ(errors.size(), c.errors.size()) << c.what;
        // rfind with position 0 finds a match only at the start, so this is a prefix test; the
        // tool's own words after it are left open.
        for (std::size_t i = 0; i < errors.size(); ++i)
            EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << c.what << ": " << errors[i];
        EXPECT_EQ(result.size(), c.arrays) << c.what;
    }
}

TEST_F(RaidCollector, UnavailableMdadmIsCachedAndLoggedAtDebug) {
    test::LogLines lines;
    tools.answer("mdadm --version", "", 1, "sudo: a password is required\n");
    auto raid = storage();
    EXPECT_EQ(raid.collect(), Json::array());
    EXPECT_TRUE(lines.contains("[DEBUG]") && lines.contains("mdadm unavailable (not installed or no sudo permissions)"));
    const auto calls = tools.calls().size();
    // Well within the 60 seconds: the empty answer is cached too, so the availability check isn't
    // run again.
    clock.advance(10);
    raid.collect();
    EXPECT_EQ(tools.calls().size(), calls);
}

TEST_F(RaidCollector, AHungDetailRunCostsOneBoundedWait) {
    tools.hang("mdadm --detail /dev/md1");
    // The limit of 1.5 seconds is what ends md1's run; the 10 seconds allowed below leave room for
    // the other runs on a slow machine.
    auto raid = storage(1.5);
    Json result;
    auto start = std::chrono::steady_clock::now();
    auto errors = errors_of([&] { result = raid.collect(); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error fetching RAID info for device /dev/md1: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("timed out"), std::string::npos);
    // md0 and md2 are still asked after md1 timed out.
    EXPECT_EQ(result.size(), 2u);
}

TEST(RaidRealTools, MdadmVersionFromStandardError) {
    if (!std::filesystem::exists("/usr/sbin/mdadm")) GTEST_SKIP() << "mdadm not installed";
    FakeTools tools;
    auto settings = tools.settings();
    // sudo gets a directory of its own: with FakeTools' bin on the path the fake mdadm would be
    // found before the installed one.
    tools.dir().write("sudo-only/sudo", storage_fixture("bin/sudo"));
    // FakeTools makes files executable only in its constructor and only in bin, so this one needs
    // it done here.
    std::filesystem::permissions(tools.dir() / "sudo-only/sudo", std::filesystem::perms::owner_all);
    (*settings.env)["PATH"] = tools.dir() / "sudo-only:/usr/sbin:/usr/bin:/bin";
    RaidStorage raid(settings);
    ASSERT_TRUE(raid.mdadm_available());
    EXPECT_EQ(raid.get_mdadm_version().get<std::string>().rfind("mdadm - v4.", 0), 0u) << raid.get_mdadm_version();

    // mdadm's detail run on something that is not an array exits non-zero.
    start_log_capture();
    EXPECT_TRUE(raid.get_raid_info("/dev/qv-no-such-md").is_null());
    auto errors = stop_log_capture();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error fetching RAID info for device /dev/qv-no-such-md: ", 0), 0u) << errors[0];
}

}  // namespace
}  // namespace qv
