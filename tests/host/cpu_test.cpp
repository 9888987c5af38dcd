// needs: linux
// Per-CPU times and percentages, processor model, CPU count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <unistd.h>

#include "host/linux/cpu.h"
#include "platform/linux/procfs.h"
#include "statistics_support.h"
#include "platform/processor.h"
#include "support/manual_clock.h"

namespace qv {
namespace {

using test::TempTree;

// Ticks per second used for the hand-made /proc/stat texts below.
constexpr long TICKS = 100;

std::string stat_text(const std::string& cpu_lines) {
    // The aggregate line only decides how many fields the records have.
    return "cpu  0 0 0 0 0 0 0 0 0 0\n" + cpu_lines + "intr 1 2 3\nctxt 99\nbtime 1700000000\n";
}

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(CpuTimesParsing, CapturedStatGivesSecondsPerCpuInKernelOrder) {
    auto reading = parse_cpu_times(test::read_fixture("host/statistics/live/proc/stat"), TICKS);
    ASSERT_EQ(reading.field_count, 10u);
    ASSERT_EQ(reading.cpus.size(), 2u);
    EXPECT_EQ(reading.cpus[0].cpu, 0);
    EXPECT_EQ(reading.cpus[1].cpu, 1);
    // cpu0 15745 0 2534 60370 34 0 24 23 0 0
    EXPECT_DOUBLE_EQ(reading.cpus[0].seconds[0], 157.45);
    EXPECT_DOUBLE_EQ(reading.cpus[0].seconds[3], 603.70);
    EXPECT_DOUBLE_EQ(reading.cpus[0].seconds[7], 0.23);
}

TEST(CpuTimesParsing, FieldCountFollowsTheAggregateLine) {
    // A kernel that reports steal but no guest time: 8 fields.
    auto reading = parse_cpu_times(test::read_fixture("host/statistics/old_kernel/proc/stat"), TICKS);
    EXPECT_EQ(reading.field_count, 8u);
    EXPECT_EQ(reading.cpus.size(), 4u);
    EXPECT_DOUBLE_EQ(reading.cpus[3].seconds[7], 5.51);
}

TEST(CpuTimesParsing, MalformedTextIsAnError) {
    const char* cases[] = {
        "",                                                    // no "cpu" line at all
        "intr 1 2 3\n",                                        // no "cpu" line at all
        "cpu  1 2 3\ncpu0 1 2 3\n",                            // fewer than 7 fields
        "cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 2 x 4 5 6 7 8 9 10\n",  // not a number
        "cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 2 3 4 5\n",         // shorter than the aggregate
        "cpu  1 2 3 4 5 6 7 8 9 10\ncpuX 1 2 3 4 5 6 7 8 9 10\n",  // no CPU number
        "cpu0 1 2 3 4 5 6 7 8 9 10\n",                         // per-CPU line without aggregate
    };
    for (const char* text : cases) {
        EXPECT_THROW(parse_cpu_times(text, TICKS), std::runtime_error) << "text: " << text;
    }
}

class CpuStatsTest : public ::testing::Test {
protected:
    void write_stat(const std::string& cpu_lines) { tree_.write("stat", stat_text(cpu_lines)); }

    TempTree tree_;
    test::ManualClock clock_;
    CpuStats stats_{tree_.path(), clock_, TICKS};
};

TEST_F(CpuStatsTest, FirstCallMeasuresSinceBoot) {
    // 96 s in all: 10 user, 5 system, 80 idle, 1 iowait.
    write_stat("cpu0 1000 0 500 8000 100 0 0 0 0 0\n");
    Json data = stats_.data();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(keys_of(data[0]), (std::vector<std::string>{"percentage", "user", "nice", "system", "idle",
                                                            "iowait", "irq", "softirq", "steal", "guest",
                                                            "guest_nice"}));
    EXPECT_EQ(data[0]["percentage"], 15.6);  // (96 - 80 - 1) / 96
    EXPECT_EQ(data[0]["user"], 10.4);
    EXPECT_EQ(data[0]["system"], 5.2);
    EXPECT_EQ(data[0]["idle"], 83.3);
    EXPECT_EQ(data[0]["iowait"], 1.0);
    EXPECT_TRUE(data[0]["percentage"].is_number_float());
}

TEST_F(CpuStatsTest, PercentagesAreRelativeToThePreviousCall) {
    write_stat("cpu0 1000 0 500 8000 100 0 0 0 0 0\n"
               "cpu1 2000 10 300 9000 400 0 0 0 0 0\n");
    stats_.data();
    clock_.advance(60);
    // cpu0: +3 s user (1 s of it guest), +1 system, +5 idle, +1 iowait, +1 guest.
    // cpu1: +10 s idle while iowait went backwards by 0.5 s.
    write_stat("cpu0 1300 0 600 8500 200 0 0 0 100 0\n"
               "cpu1 2000 10 300 10000 350 0 0 0 0 0\n");
    Json data = stats_.data();
    ASSERT_EQ(data.size(), 2u);
    // Guest time is part of user time, so the total is 10 s, not 11.
    EXPECT_EQ(data[0]["percentage"], 40.0);
    EXPECT_EQ(data[0]["user"], 30.0);
    EXPECT_EQ(data[0]["system"], 10.0);
    EXPECT_EQ(data[0]["idle"], 50.0);
    EXPECT_EQ(data[0]["iowait"], 10.0);
    EXPECT_EQ(data[0]["guest"], 10.0);
    EXPECT_EQ(data[1]["percentage"], 0.0);
    EXPECT_EQ(data[1]["idle"], 100.0);
    EXPECT_EQ(data[1]["iowait"], 0.0);  // a counter going back counts as no time, never negative

    // No time passed at all: zeros, not a division by zero.
    clock_.advance(60);
    data = stats_.data();
    EXPECT_EQ(data[0]["percentage"], 0.0);
    EXPECT_EQ(data[0]["idle"], 0.0);
}

TEST_F(CpuStatsTest, ShortIntervalsStillGivePercentagesOfTheElapsedTime) {
    write_stat("cpu0 1000 0 500 8000 100 0 0 0 0 0\n");
    stats_.data();
    clock_.advance(60);
    // Only 0.5 s passed on this CPU: 0.1 user, 0.4 idle.
    write_stat("cpu0 1010 0 500 8040 100 0 0 0 0 0\n");
    Json data = stats_.data();
    EXPECT_EQ(data[0]["percentage"], 20.0);
    EXPECT_EQ(data[0]["user"], 20.0);
    EXPECT_EQ(data[0]["idle"], 80.0);
}

TEST_F(CpuStatsTest, CpusAreMatchedByNumberWhenOneGoesOffline) {
    write_stat("cpu0 100 0 0 900 0 0 0 0 0 0\n"
               "cpu1 500 0 0 500 0 0 0 0 0 0\n"
               "cpu2 0 0 0 1000 0 0 0 0 0 0\n");
    stats_.data();
    clock_.advance(60);
    // cpu1 went offline; cpu2 ran 25 % busy since the last call.
    write_stat("cpu0 100 0 0 1900 0 0 0 0 0 0\n"
               "cpu2 250 0 0 1750 0 0 0 0 0 0\n");
    Json data = stats_.data();
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0]["percentage"], 0.0);
    EXPECT_EQ(data[1]["percentage"], 25.0);
    EXPECT_EQ(data[1]["idle"], 75.0);
    clock_.advance(60);
    // cpu1 back online: measured since boot, like on the first call.
    write_stat("cpu0 100 0 0 2900 0 0 0 0 0 0\n"
               "cpu1 600 0 0 600 0 0 0 0 0 0\n"
               "cpu2 250 0 0 2750 0 0 0 0 0 0\n");
    data = stats_.data();
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[1]["percentage"], 50.0);
}

TEST_F(CpuStatsTest, UsageIsAnArrayOfCumulativeSecondsPerCpu) {
    write_stat("cpu0 15745 0 2534 60370 34 0 24 23 0 0\n"
               "cpu1 18526 0 3004 56788 362 0 47 19 0 0\n");
    Json usage = stats_.usage();
    ASSERT_EQ(usage.size(), 2u);
    ASSERT_TRUE(usage[0].is_array());
    EXPECT_EQ(usage[0].dump(), "[157.45,0.0,25.34,603.7,0.34,0.0,0.24,0.23,0.0,0.0]");
    EXPECT_EQ(usage[1].size(), 10u);
}

TEST_F(CpuStatsTest, RecordsFollowAnOlderKernelsFieldSet) {
    tree_.write("stat", test::read_fixture("host/statistics/old_kernel/proc/stat"));
    Json usage = stats_.usage();
    ASSERT_EQ(usage.size(), 4u);
    EXPECT_EQ(usage[0].size(), 8u);
    Json data = stats_.data();
    EXPECT_EQ(keys_of(data[0]).back(), "steal");
    EXPECT_EQ(data[0].size(), 9u);
}

TEST_F(CpuStatsTest, DataAndUsageOfOneCycleShareOneRead) {
    write_stat("cpu0 100 0 0 900 0 0 0 0 0 0\n");
    stats_.data();
    write_stat("cpu0 200 0 0 1800 0 0 0 0 0 0\n");
    // Right after cpu_data: the same reading, the file is not read again.
    EXPECT_EQ(stats_.usage()[0][0], 1.0);
    // The reading is handed on once only: a second call reads anew.
    EXPECT_EQ(stats_.usage()[0][0], 2.0);

    // A reading older than the hand-over window is not used.
    write_stat("cpu0 300 0 0 2700 0 0 0 0 0 0\n");
    stats_.data();
    clock_.advance(procfs::SHARED_READING_MAX_AGE + 0.1);
    write_stat("cpu0 400 0 0 3600 0 0 0 0 0 0\n");
    EXPECT_EQ(stats_.usage()[0][0], 4.0);

    // cpu_data always takes a fresh reading for its percentages.
    clock_.advance(60);
    stats_.data();
    write_stat("cpu0 500 0 0 4500 0 0 0 0 0 0\n");
    EXPECT_EQ(stats_.data()[0]["percentage"], 10.0);
}

TEST_F(CpuStatsTest, CountIsTheNumberOfOnlineCpusInTheSameReading) {
    tree_.write("stat", test::read_fixture("host/statistics/old_kernel/proc/stat"));
    stats_.data();
    write_stat("cpu0 1 0 0 1 0 0 0 0 0 0\n");
    EXPECT_EQ(stats_.usage().size(), 4u);  // the reading cpu_data took
    EXPECT_EQ(stats_.count(), 4);          // the same reading again
    EXPECT_EQ(stats_.count(), 1);          // a fresh one
    // Without a usable /proc/stat the C library's figure.
    std::filesystem::remove(tree_.path("stat"));
    EXPECT_EQ(stats_.count(), ::sysconf(_SC_NPROCESSORS_ONLN));
}

TEST_F(CpuStatsTest, UnreadableOrMalformedStatFailsTheCall) {
    EXPECT_THROW(stats_.data(), std::system_error);  // no stat file
    EXPECT_THROW(stats_.usage(), std::system_error);
    tree_.write("stat", "cpu  1 2 3\n");
    EXPECT_THROW(stats_.data(), std::runtime_error);
    // A later good reading works and measures from boot.
    write_stat("cpu0 100 0 0 300 0 0 0 0 0 0\n");
    EXPECT_EQ(stats_.data()[0]["percentage"], 25.0);
}

TEST(PercentRounding, RoundsLikeTheRecordsDoOnTheExactBinaryValue) {
    struct Case {
        double in;
        int digits;
        double out;
    } cases[] = {
        {0.25, 1, 0.2},   {0.45, 1, 0.5},   {0.35, 1, 0.3},   {0.05, 1, 0.1},  {0.15, 1, 0.1},
        {12.25, 1, 12.2}, {12.35, 1, 12.3}, {99.95, 1, 100.0}, {2.675, 2, 2.67}, {1e-20, 1, 0.0},
        {100.0 / 3, 1, 33.3}, {62.5, 1, 62.5}, {-0.25, 1, -0.2}, {1234567890.25, 1, 1234567890.2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_decimal(c.in, c.digits), c.out) << c.in << " to " << c.digits;
    }
}

TEST(CpuModel, ModelNameFromCpuinfo) {
    TempTree tree;
    struct Case {
        const char* name;
        std::string cpuinfo;
        std::string expected;
    } cases[] = {
        {"captured x86", test::read_fixture("host/statistics/live/proc/cpuinfo"), "Intel(R) Xeon(R) Processor"},
        {"last line wins",
         "processor\t: 0\nmodel name\t: AMD EPYC 7302\n\nprocessor\t: 1\nmodel name\t: AMD EPYC 7402P\n",
         "AMD EPYC 7402P"},
        {"second colon ends the value", "model name\t: Vendor CPU: rev 2 @ 2.0GHz\n", "Vendor CPU"},
        {"no model name line (arm64)",
         "processor\t: 0\nBogoMIPS\t: 50.00\nFeatures\t: fp asimd\nCPU implementer\t: 0x41\n", "-"},
        {"line without a colon", "model name\n", "-"},
        {"empty value", "model name\t:\n", ""},
    };
    for (const auto& c : cases) {
        tree.write("cpuinfo", c.cpuinfo);
        EXPECT_EQ(platform::processor_model(tree.path()), c.expected) << c.name;
    }
}

TEST(CpuModel, MissingCpuinfoGivesDashOtherErrorsFail) {
    TempTree tree;
    EXPECT_EQ(platform::processor_model(tree.path()), "-");
    tree.mkdir("cpuinfo");  // exists but read() fails (EISDIR)
    EXPECT_THROW(platform::processor_model(tree.path()), std::system_error);
}

TEST(CpuModel, IdentifierVariable) {
    EXPECT_EQ(platform::detail::model_from_identifier("Intel64 Family 6 Model 158 Stepping 10, GenuineIntel"),
              "Intel64 Family 6 Model 158 Stepping 10, GenuineIntel");
    EXPECT_EQ(platform::detail::model_from_identifier(""), "-");
    EXPECT_EQ(platform::detail::model_from_identifier(nullptr), "-");
}

TEST(CpuCollectors, ShapesOnThisHost) {
    Json count = cpu_count();
    ASSERT_TRUE(count.is_number_integer());
    EXPECT_EQ(count.get<long>(), ::sysconf(_SC_NPROCESSORS_ONLN));
    Json data = cpu_data();
    Json usage = cpu_usage();
    ASSERT_EQ(data.size(), usage.size());
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data[0].begin().key(), "percentage");
    EXPECT_TRUE(usage[0].is_array());
    EXPECT_TRUE(cpu_model().is_string());
}

}  // namespace
}  // namespace qv
