// The record building both systems share: CPU percentages between two
// readings (Linux's and Windows's field layouts), the Windows memory and swap
// records from the system's figures, the Windows drive options, the `io`
// records of a field subset. Runs on Linux and on Windows alike.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/cpu.h"
#include "host/io.h"
#include "host/memory.h"
#include "host/partitions.h"

namespace qv {
namespace {

// Feeds hand-made figures to the record builders and compares the JSON with results worked out
// beforehand, so nothing depends on the machine running the tests. CPU times are put together by
// reading() and go into cpu_percentages or cpu_times_arrays; memory figures, drive types and disk
// counters are passed to their builders directly. Where the order of members matters, keys_of
// lists an object's names as they are stored, and the test compares that list on its own.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The list order is kept and is independent of the CPU numbers, so a test can list CPUs out of
// order. The field count is set separately from the lists: slots beyond a list's end keep the
// defaults of CpuTimes.
CpuTimesReading reading(std::size_t fields, std::vector<std::pair<long, std::vector<double>>> cpus) {
    CpuTimesReading r;
    r.field_count = fields;
    for (auto& [id, seconds] : cpus) {
        CpuTimes t;
        t.cpu = id;
        for (std::size_t i = 0; i < seconds.size(); ++i) t.seconds[i] = seconds[i];
        r.cpus.push_back(t);
    }
    return r;
}

// user, system, idle, interrupt, dpc: interrupt and DPC time lie within
// system time, so the total is user + system + idle.
TEST(CpuPercentages, WindowsLayoutCountsInterruptAndDpcInsideSystemTime) {
    // CPU 0 gains 2 s user, 1 s system and 7 s idle, 10 s in all, so 3 of 10 gives 30 % busy. The
    // 0.5 s of interrupt and 0.25 s of DPC time become 5 % and 2.5 % of the same 10 s; adding them
    // to the total would make it 10.75 s and shift every share. CPU 1 gains only idle time.
    const auto before = reading(5, {{0, {10, 5, 100, 1, 1}}, {1, {20, 10, 50, 2, 2}}});
    const auto after = reading(5, {{0, {12, 6, 107, 1.5, 1.25}}, {1, {20, 10, 60, 2, 2}}});
    Json got = cpu_percentages(before, after, host::WINDOWS_CPU_LAYOUT);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(keys_of(got[0]), (std::vector<std::string>{"percentage", "user", "system", "idle", "interrupt", "dpc"}));
    EXPECT_EQ(got[0], Json::parse(R"J({"percentage": 30.0, "user": 20.0, "system": 10.0, "idle": 70.0,
                                      "interrupt": 5.0, "dpc": 2.5})J"));
    EXPECT_EQ(got[1]["percentage"], 0.0);
    EXPECT_EQ(got[1]["idle"], 100.0);
}

TEST(CpuPercentages, LinuxLayoutLeavesGuestOutOfTheTotalAndIowaitOutOfBusy) {
    //                        user nice system idle iowait irq softirq steal guest guest_nice
    const auto before = reading(10, {{0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}});
    // The 2 s of guest time are already within the 4 s of user time, so the total is 4 + 1 + 3 + 2
    // = 10 s, not 12. Guest still gets its own share, 20 %, and user keeps its full 40 %.
    const auto after = reading(10, {{0, {4, 0, 1, 3, 2, 0, 0, 0, 2, 0}}});
    Json got = cpu_percentages(before, after, host::LINUX_CPU_LAYOUT);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["percentage"], 50.0);  // (4 + 1) of 10, iowait not busy
    EXPECT_EQ(got[0]["user"], 40.0);
    EXPECT_EQ(got[0]["guest"], 20.0);
    EXPECT_EQ(got[0]["iowait"], 20.0);
}

TEST(CpuPercentages, FirstReadingOtherLayoutsAndBackwardCountersAreHandled) {
    struct Case {
        const char* name;
        CpuTimesReading before, after;
        double percentage, user;
    };
    // With no earlier reading the times themselves are the difference: 1 + 1 busy of 4 s is 50 %.
    // Where user falls from 5 to 4 its step counts as 0, which leaves 1 s system and 1 s idle,
    // again 50 %. When no time has passed the total is 0 and the percentages are 0, not the result
    // of a division by zero.
    const Case cases[] = {
        {"no previous reading: since boot", {}, reading(5, {{0, {1, 1, 2, 0, 0}}}), 50.0, 25.0},
        {"a CPU new since the previous reading", reading(5, {{0, {1, 1, 2, 0, 0}}}),
         reading(5, {{0, {1, 1, 2, 0, 0}}, {1, {3, 0, 1, 0, 0}}}), 0.0, 0.0},
        {"a counter that went back counts as 0", reading(5, {{0, {5, 1, 2, 0, 0}}}),
         reading(5, {{0, {4, 2, 3, 0, 0}}}), 50.0, 0.0},
        {"matched by number, not place", reading(5, {{1, {0, 0, 0, 0, 0}}, {0, {1, 0, 1, 0, 0}}}),
         reading(5, {{0, {2, 0, 2, 0, 0}}}), 50.0, 50.0},
        {"no time passed", reading(5, {{0, {1, 1, 1, 0, 0}}}), reading(5, {{0, {1, 1, 1, 0, 0}}}), 0.0, 0.0},
    };
    for (const auto& c : cases) {
        Json got = cpu_percentages(c.before, c.after, host::WINDOWS_CPU_LAYOUT);
        ASSERT_FALSE(got.empty()) << c.name;
        EXPECT_EQ(got[0]["percentage"], c.percentage) << c.name;
        EXPECT_EQ(got[0]["user"], c.user) << c.name;
    }
    // The second CPU of the second case is measured since boot.
    Json got = cpu_percentages(cases[1].before, cases[1].after, host::WINDOWS_CPU_LAYOUT);
    // CPU 1 has no earlier times, so its 3 s user and 1 s idle count in full: 3 of 4 is 75 %. CPU
    // 0 in the same case did not move and stays at 0.
    EXPECT_EQ(got[1]["percentage"], 75.0);
}

TEST(CpuTimesArrays, OneArrayOfSecondsPerCpuWithTheReadingsFieldCount) {
    // The field count of 5 sets the length of each array, although CpuTimes has room for the ten
    // Linux fields. Whole numbers in the expected text equal our fractions, since JSON numbers are
    // compared by value.
    const auto r = reading(5, {{0, {1.5, 2, 3, 0.25, 0.5}}, {1, {0, 0, 1, 0, 0}}});
    EXPECT_EQ(cpu_times_arrays(r), Json::parse("[[1.5, 2, 3, 0.25, 0.5], [0, 0, 1, 0, 0]]"));
}

// The 64-bit type matters: 16 * GIB does not fit in 32 bits.
constexpr std::int64_t GIB = 1LL << 30;

TEST(WindowsMemory, RecordsFromTheMemoryStatusAndCommitFigures) {
    struct Case {
        const char* name;
        WindowsMemoryFigures figures;
        const char* memory;
        const char* swap;
    };
    // The figures are physical total, physical available, commit limit and committed memory. In
    // the first case the page file is 20 - 16 = 4 GiB, and 13 GiB committed less 12 GiB of
    // physical memory in use leaves 1 GiB in it, 25 %. In the third, 11 - 7 = 4 GiB would exceed
    // the page file of 10 - 8 = 2 GiB, so the used part is cut to 2 GiB and free to 0.
    const Case cases[] = {
        {"4 GiB page file, 1 GiB of it in use",
         {16 * GIB, 4 * GIB, 20 * GIB, 13 * GIB},
         R"J({"total": 17179869184, "available": 4294967296, "percent": 75.0, "used": 12884901888,
              "free": 4294967296})J",
         R"J({"total": 4294967296, "used": 1073741824, "free": 3221225472, "percent": 25.0, "sin": 0, "sout": 0})J"},
        {"no page file",
         {8 * GIB, 2 * GIB, 8 * GIB, 6 * GIB},
         R"J({"total": 8589934592, "available": 2147483648, "percent": 75.0, "used": 6442450944,
              "free": 2147483648})J",
         R"J({"total": 0, "used": 0, "free": 0, "percent": 0.0, "sin": 0, "sout": 0})J"},
        {"commit beyond the limit: the page file is full",
         {8 * GIB, 1 * GIB, 10 * GIB, 11 * GIB},
         R"J({"total": 8589934592, "available": 1073741824, "percent": 87.5, "used": 7516192768,
              "free": 1073741824})J",
         R"J({"total": 2147483648, "used": 2147483648, "free": 0, "percent": 100.0, "sin": 0, "sout": 0})J"},
        {"two pages between the figures are rounding, not a page file",
         {8 * GIB, 2 * GIB, 8 * GIB + 8192, 6 * GIB},
         R"J({"total": 8589934592, "available": 2147483648, "percent": 75.0, "used": 6442450944,
              "free": 2147483648})J",
         R"J({"total": 0, "used": 0, "free": 0, "percent": 0.0, "sin": 0, "sout": 0})J"},
        {"available above total is cut to total",
         {4 * GIB, 5 * GIB, 4 * GIB, 0},
         R"J({"total": 4294967296, "available": 4294967296, "percent": 0.0, "used": 0, "free": 4294967296})J",
         R"J({"total": 0, "used": 0, "free": 0, "percent": 0.0, "sin": 0, "sout": 0})J"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(memory_record(virtual_memory_from(c.figures)), Json::parse(c.memory)) << c.name;
        EXPECT_EQ(to_json(swap_memory_from(c.figures)), Json::parse(c.swap)) << c.name;
    }
    EXPECT_EQ(keys_of(memory_record(virtual_memory_from(cases[0].figures))),
              (std::vector<std::string>{"total", "available", "percent", "used", "free"}));
}

TEST(WindowsDriveOptions, AccessThenDriveTypeAndCdromIsLeftOut) {
    struct Case {
        unsigned type;
        std::optional<WindowsVolumeFlags> volume;
        const char* expected;
    };
    // The first flag selects ro or rw and the second adds compressed; the drive type comes last.
    // Without volume flags there is no access word at all, only the type. A type number outside
    // the known ones, such as 42, gives unknown.
    const Case cases[] = {
        {3, WindowsVolumeFlags{false, false}, "rw,fixed"},
        {3, WindowsVolumeFlags{true, true}, "ro,compressed,fixed"},
        {5, WindowsVolumeFlags{true, false}, "ro,cdrom"},
        {5, std::nullopt, "cdrom"},  // no disc in the drive
        {2, std::nullopt, "removable"},
        {4, WindowsVolumeFlags{false, false}, "rw,remote"},
        {6, WindowsVolumeFlags{false, false}, "rw,ramdisk"},
        {1, std::nullopt, "unmounted"},
        {0, std::nullopt, "unknown"},
        {42, std::nullopt, "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_drive_options(c.type, c.volume), c.expected) << c.type;

    // An optical drive is left out of both partition values by its options.
    const std::vector<MountEntry> drives = {{"C:\\", "C:\\", "NTFS", windows_drive_options(3, WindowsVolumeFlags{})},
                                            {"D:\\", "D:\\", "UDF", windows_drive_options(5, std::nullopt)},
                                            {"E:\\", "E:\\", "", windows_drive_options(5, std::nullopt)}};
    // D: has a file system name and is still left out, so it is the cdrom option that decides. The
    // default flags of C: read as rw and not compressed.
    EXPECT_EQ(partitions_metadata_of(drives),
              Json::parse(R"J([{"device": "C:\\", "mountpoint": "C:\\", "fstype": "NTFS", "opts": "rw,fixed"}])J"));
}

TEST(IoRecords, OneObjectPerDiskWithTheFirstFieldsInOrder) {
    std::vector<DiskIoCounters> disks(2);
    disks[0].name = "PhysicalDrive0";
    // Each value equals its place in the list, so a result shows which slot it came from:
    // write_time must be 6, the sixth.
    disks[0].values = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    disks[1].name = "PhysicalDrive1";
    Json six = io_records(disks, 6);
    ASSERT_EQ(six.size(), 2u);
    EXPECT_EQ(keys_of(six[0]), (std::vector<std::string>{"PhysicalDrive0"}));
    EXPECT_EQ(keys_of(six[0]["PhysicalDrive0"]), (std::vector<std::string>{"read_count", "write_count", "read_bytes",
                                                                           "write_bytes", "read_time", "write_time"}));
    EXPECT_EQ(six[0]["PhysicalDrive0"]["write_time"], 6);
    EXPECT_EQ(io_records(disks, 9)[0]["PhysicalDrive0"].size(), 9u);
    // No disks give an empty array, not null.
    EXPECT_EQ(io_records({}, 6), Json::array());
}

}  // namespace
}  // namespace qv
