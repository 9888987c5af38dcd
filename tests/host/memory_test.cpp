// needs: linux psutil
// Virtual memory and swap records.
#include <gtest/gtest.h>

#include <string>
#include <sys/sysinfo.h>
#include <system_error>

#include "host/linux/memory.h"
#include "statistics_support.h"
#include "support/manual_clock.h"

namespace qv {
namespace {

using test::TempTree;

// Handed to MemoryStats in place of the running system's page size, so the expected byte counts
// hold on hosts with larger pages too.
constexpr long PAGE = 4096;

// Lists the keys in the object's own order, so comparing the result checks the order of the fields
// as well as their names.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Expected values below are what psutil 5.9.4 reports for the same files
// (psutil.PROCFS_PATH pointed at the fixture).
TEST(VirtualMemory, CapturedMeminfoMatchesTheReference) {
    MemoryStats stats(test::fixture_path("host/statistics/live/proc"), system_clock(), PAGE);
    Json m = to_json(stats.virtual_memory());
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"total", "available", "percent", "used", "free", "active",
                                                     "inactive", "buffers", "cached", "shared", "slab"}));
    // used is total - free - buffers - cached: 25275944960 - 23887859712 - 5783552 - 873254912 =
    // 509046784. percent comes from available instead: (25275944960 - 24502472704) / 25275944960
    // is 3.06 %, rounded to 3.1.
    EXPECT_EQ(m.dump(),
              R"({"total":25275944960,"available":24502472704,"percent":3.1,"used":509046784,)"
              R"("free":23887859712,"active":440578048,"inactive":668065792,"buffers":5783552,)"
              R"("cached":873254912,"shared":12959744,"slab":98652160})");
}

TEST(VirtualMemory, KernelWithoutMemAvailableEstimatesFromWatermarks) {
    MemoryStats stats(test::fixture_path("host/statistics/old_kernel/proc"), system_clock(), PAGE);
    LinuxVirtualMemory m = stats.virtual_memory();
    EXPECT_EQ(m.available, 24544516096);
    EXPECT_EQ(m.percent, 2.9);

    // Without /proc/zoneinfo: free plus page cache.
    TempTree tree;
    // Copies meminfo alone, so the watermarks cannot be read and the simpler estimate is used.
    tree.write("meminfo", test::read_fixture("host/statistics/old_kernel/proc/meminfo"));
    MemoryStats no_zoneinfo(tree.path(), system_clock(), PAGE);
    // This gives 24688775168 bytes, more than the 24544516096 above, where the watermarks lower
    // the estimate. The LL suffix keeps the product from overflowing a 32-bit long.
    EXPECT_EQ(no_zoneinfo.virtual_memory().available, (23327988LL + 782144LL) * 1024);
}

TEST(VirtualMemory, ContainerFiguresThatDoNotAddUp) {
    TempTree tree;
    // Cache and buffers larger than total - free; available larger than total.
    tree.write("meminfo",
               "MemTotal:        1000 kB\nMemFree:          400 kB\nMemAvailable:    2000 kB\n"
               "Buffers:          300 kB\nCached:           500 kB\nSReclaimable:      10 kB\n");
    MemoryStats stats(tree.path(), system_clock(), PAGE);
    LinuxVirtualMemory m = stats.virtual_memory();
    // The usual sum would be 1000 - 400 - 300 - 510 = -210 kB, so buffers and cache are left out
    // of it.
    EXPECT_EQ(m.used, 600 * 1024);       // total - free
    EXPECT_EQ(m.available, 400 * 1024);  // free
    // Cached plus SReclaimable, 500 + 10.
    EXPECT_EQ(m.cached, 510 * 1024);
    // Follows from the corrected available figure: (1000 - 400) / 1000. With the 2000 kB of the
    // file it would be negative.
    EXPECT_EQ(m.percent, 60.0);
    EXPECT_EQ(m.active, 0);  // missing lines count as 0
    EXPECT_EQ(m.slab, 0);
}

TEST(VirtualMemory, MissingOrMalformedEssentialsFail) {
    TempTree tree;
    // Constructing on an empty directory succeeds. The files are read when a figure is asked for,
    // which lets one object see each rewritten meminfo below.
    MemoryStats stats(tree.path(), system_clock(), PAGE);
    EXPECT_THROW(stats.virtual_memory(), std::system_error);  // no meminfo

    // The last case shows that an optional line may be absent but not malformed: without Cached
    // the figure is 0, with a negative one the call fails.
    const char* cases[] = {
        "MemFree:          400 kB\n",                                  // no MemTotal
        "MemTotal:        1000 kB\nMemFree:   abc kB\n",               // not a number
        "MemTotal:        1000 kB\nMemFree:\n",                        // no value
        "MemTotal:        1000 kB\nMemFree:     400 kB\nCached: -5 kB\n",  // negative
    };
    for (const char* text : cases) {
        tree.write("meminfo", text);
        EXPECT_THROW(stats.virtual_memory(), std::runtime_error) << text;
    }
    // Lines the records do not use may hold anything.
    tree.write("meminfo", "MemTotal:        1000 kB\nMemFree:     400 kB\nHugePages_Total: n/a\nweird line\n");
    EXPECT_EQ(stats.virtual_memory().free, 400 * 1024);
}

TEST(SwapMemory, CapturedFigures) {
    MemoryStats stats(test::fixture_path("host/statistics/swap/proc"), system_clock(), PAGE);
    Json s = to_json(stats.swap_memory());
    // The swap counters are pages turned into bytes: 12345 * 4096 = 50565120 and 67890 * 4096 =
    // 278077440.
    EXPECT_EQ(s.dump(),
              R"({"total":2147479552,"used":536870912,"free":1610608640,"percent":25.0,"sin":50565120,"sout":278077440})");
    Json none = to_json(MemoryStats(test::fixture_path("host/statistics/live/proc"), system_clock(), PAGE).swap_memory());
    // With no swap the total is 0, and percent must be 0.0 instead of the result of a division by
    // zero.
    EXPECT_EQ(none.dump(), R"({"total":0,"used":0,"free":0,"percent":0.0,"sin":0,"sout":0})");
}

TEST(SwapMemory, SwapInAndOutCountPagesOfTheSystemsSize) {
    // pswpin/pswpout are page counts: with 64 KiB pages the bytes are 16 times more.
    MemoryStats stats(test::fixture_path("host/statistics/swap/proc"), system_clock(), 65536);
    SwapMemory s = stats.swap_memory();
    EXPECT_EQ(s.sin, 12345LL * 65536);
    EXPECT_EQ(s.sout, 67890LL * 65536);
}

TEST(SwapMemory, VmstatProblems) {
    TempTree tree;
    tree.write("meminfo", test::read_fixture("host/statistics/swap/proc/meminfo"));
    MemoryStats stats(tree.path(), system_clock(), PAGE);
    {
        test::LogLines log;
        SwapMemory s = stats.swap_memory();  // no vmstat
        EXPECT_EQ(s.sin, 0);
        EXPECT_EQ(s.sout, 0);
        // The total comes from meminfo, so a missing vmstat costs the two counters and nothing
        // else.
        EXPECT_EQ(s.total, 2147479552);
        EXPECT_TRUE(log.contains("[DEBUG]")) << "the absence is logged at debug level";
    }
    tree.write("vmstat", "nr_free_pages 123\npswpin 5\n");  // pswpout missing
    // The counters count as a pair: with pswpout missing, the 5 read for pswpin is dropped as
    // well.
    EXPECT_EQ(stats.swap_memory().sin, 0);
    tree.write("vmstat", "pswpin x\npswpout 5\n");
    // Unlike a missing counter, one that is present but not a number is an error.
    EXPECT_THROW(stats.swap_memory(), std::runtime_error);
    // Lines of the same prefix are not taken for the counters; a last line
    // without newline counts.
    tree.write("vmstat", "pswpin_extra 99\nxpswpin 98\npswpin 3\npswpout 4");
    EXPECT_EQ(stats.swap_memory().sin, 3 * PAGE);
    EXPECT_EQ(stats.swap_memory().sout, 4 * PAGE);
    // The swap lines far into a long file (more than one piece is read).
    std::string long_vmstat;
    // The 400 lines make 7730 bytes, placed both before and after the two counters.
    for (int i = 0; i < 400; ++i) long_vmstat += "nr_counter_" + std::to_string(i) + " " + std::to_string(i * 7) + "\n";
    tree.write("vmstat", long_vmstat + "pswpin 11\npswpout 12\n" + long_vmstat);
    EXPECT_EQ(stats.swap_memory().sout, 12 * PAGE);
}

TEST(SwapMemory, MeminfoWithoutSwapLinesFallsBackToTheKernelsCounters) {
    TempTree tree;
    tree.write("meminfo", "MemTotal:        1000 kB\nMemFree:     400 kB\n");
    tree.write("vmstat", "pswpin 1\npswpout 2\n");
    MemoryStats stats(tree.path(), system_clock(), PAGE);
    struct sysinfo info {};
    ASSERT_EQ(::sysinfo(&info), 0);
    SwapMemory s = stats.swap_memory();
    // sysinfo gives swap in units of mem_unit bytes, so the product is needed. This total is the
    // running host's, while the counters still come from the test's vmstat.
    EXPECT_EQ(s.total, static_cast<std::int64_t>(info.totalswap) * info.mem_unit);
    EXPECT_EQ(s.sout, 2 * PAGE);
}

TEST(MemoryAndSwap, OneReadOfMeminfoPerCycle) {
    TempTree tree;
    test::ManualClock clock;
    tree.write("meminfo", "MemTotal: 1000 kB\nMemFree: 400 kB\nSwapTotal: 100 kB\nSwapFree: 100 kB\n");
    MemoryStats stats(tree.path(), clock, PAGE);
    // Called for its side effect: it leaves its meminfo reading behind for the next swap_memory().
    stats.virtual_memory();
    tree.write("meminfo", "MemTotal: 1000 kB\nMemFree: 400 kB\nSwapTotal: 200 kB\nSwapFree: 100 kB\n");
    EXPECT_EQ(stats.swap_memory().total, 100 * 1024);  // the reading memory() took
    EXPECT_EQ(stats.swap_memory().total, 200 * 1024);  // handed on once only
    // Leaves a new reading, with 200 kB of swap. The 300 kB expected below shows that after 5 s it
    // is dropped and the file read again.
    stats.virtual_memory();
    clock.advance(5);
    tree.write("meminfo", "MemTotal: 1000 kB\nMemFree: 400 kB\nSwapTotal: 300 kB\nSwapFree: 100 kB\n");
    EXPECT_EQ(stats.swap_memory().total, 300 * 1024);  // too old to hand on
}

TEST(MemoryCollectors, ThisHost) {
    Json m = memory();
    Json s = swap();
    EXPECT_GT(m["total"].get<std::int64_t>(), 0);
    EXPECT_TRUE(m["percent"].is_number_float());
    EXPECT_EQ(s.size(), 6u);
}

}  // namespace
}  // namespace qv
