// needs: linux
// Per-disk I/O counters and their wrap handling.
#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "host/linux/io.h"
#include "statistics_support.h"

namespace qv {
namespace {

using test::TempTree;

// Checks how diskstats text becomes nine counters per disk, and how the reader keeps those
// counters from going down between reads. The parser gets its text directly, while the reader
// tests rewrite a file in a scratch tree to play a wrap, a reset or an unplugged disk. The reader
// remembers earlier values, so the order of writes and reads within a test matters. The lookup
// helper returns a pointer into the vector it was given, or null for an unknown name, so that
// vector must outlive the pointer.
const DiskIoCounters* find(const std::vector<DiskIoCounters>& disks, const std::string& name) {
    for (const auto& d : disks)
        if (d.name == name) return &d;
    return nullptr;
}

TEST(Diskstats, CapturedTwentyFieldKernel) {
    auto disks = parse_diskstats(test::read_fixture("host/statistics/live/proc/diskstats"));
    ASSERT_EQ(disks.size(), 10u);
    EXPECT_EQ(disks.front().name, "loop0");
    EXPECT_EQ(disks.back().name, "zram0");
    const auto* vda = find(disks, "vda");
    ASSERT_NE(vda, nullptr);
    // 254 0 vda 36329 7470 3236914 17851 12057 9725 3475568 12202 0 6988 31369 9224 53 2245816 1261 926 54
    EXPECT_EQ(vda->values, (std::array<std::uint64_t, 9>{36329, 12057, 3236914ULL * 512, 3475568ULL * 512, 17851,
                                                         12202, 7470, 9725, 6988}));
}

TEST(Diskstats, FieldMappingAndSectorSize) {
    // Whole disk of a 4.x kernel (14 fields), partitions of a 2.6 kernel (7 fields).
    auto disks = parse_diskstats(test::read_fixture("host/statistics/old_kernel/proc/diskstats"));
    ASSERT_EQ(disks.size(), 6u);
    EXPECT_EQ(disks[1].name, "sda");
    // reads 2281950, merged 114862, sectors 98264046, ms 16598728, writes 3462107,
    // merged 4512549, sectors 88226304, ms 173512388, in flight 0, busy 18104228
    EXPECT_EQ(disks[1].values, (std::array<std::uint64_t, 9>{2281950, 3462107, 98264046ULL * 512, 88226304ULL * 512,
                                                             16598728, 173512388, 114862, 4512549, 18104228}));
    EXPECT_EQ(disks[3].name, "sda2");
    // A seven-field line carries only reads, sectors read, writes and sectors written, so times,
    // merges and busy time stay 0.
    EXPECT_EQ(disks[3].values, (std::array<std::uint64_t, 9>{2279823, 7974648, 98155836ULL * 512,
                                                             88214112ULL * 512, 0, 0, 0, 0, 0}));
}

TEST(Diskstats, UninterpretableLinesFail) {
    // Fifteen fields fit none of the known layouts, and the line is refused rather than read by
    // guesswork.
    for (const char* text : {"8 0 sda 1 2 3 4 5 6 7 8 9 10 11 12\n",  // 15 fields
                             "8 0 sda 1 2 3\n",                        // too short
                             "8 0 sda 1 2 x 4 5 6 7 8 9 10 11\n"}) {   // not a number
        EXPECT_THROW(parse_diskstats(text), std::runtime_error) << text;
    }
    EXPECT_TRUE(parse_diskstats("\n\n").empty());
}

class DiskIoStatsTest : public ::testing::Test {
protected:
    // One whole-disk line (18 fields) with the given counters.
    static std::string line(const std::string& name, std::uint64_t reads, std::uint64_t read_ms,
                            std::uint64_t busy_ms) {
        // Sectors read stay at 10, so read_bytes is 5120 in each record. The zero just before
        // busy_ms stands where the kernel puts the requests in flight.
        return "8 0 " + name + " " + std::to_string(reads) + " 0 10 " + std::to_string(read_ms) +
               " 0 0 0 0 0 " + std::to_string(busy_ms) + " 0 0 0 0 0\n";
    }
    TempTree tree_;
    DiskIoStats stats_{tree_.path()};
};

TEST_F(DiskIoStatsTest, CountersThatGoDownKeepGrowingInTheRecord) {
    tree_.write("diskstats", line("sda", 100, 4294967000, 50) + line("sdb", 7, 7, 7));
    auto first = stats_.read();
    EXPECT_EQ(first[0].values[4], 4294967000ULL);
    // read_time wrapped at 2^32: 4294967000 -> 200.
    tree_.write("diskstats", line("sda", 150, 200, 60) + line("sdb", 8, 8, 8));
    auto second = stats_.read();
    EXPECT_EQ(second[0].values[0], 150u);
    // The offset added after a drop is the last raw value, not 2^32: 4294967000 + 200 =
    // 4294967200. It belongs to this one counter, so the reads above stay at a plain 150.
    EXPECT_EQ(second[0].values[4], 4294967000ULL + 200);
    EXPECT_EQ(second[0].values[2], 10u * 512);
    tree_.write("diskstats", line("sda", 160, 500, 70) + line("sdb", 9, 9, 9));
    // 500 is above the previous raw 200, so the offset stays as it was.
    EXPECT_EQ(stats_.read()[0].values[4], 4294967000ULL + 500);
    // A second wrap adds on top of the first.
    tree_.write("diskstats", line("sda", 170, 100, 80) + line("sdb", 9, 9, 9));
    // Raw 500 fell to 100, so 500 joins the offset: 4294967000 + 500 + 100 = 4294967600.
    EXPECT_EQ(stats_.read()[0].values[4], 4294967000ULL + 500 + 100);
    // This reads the same file once more; an unchanged 9 is no drop, or the result would be 18.
    EXPECT_EQ(stats_.read()[1].values[4], 9u);  // the other disk is untouched
}

TEST_F(DiskIoStatsTest, ADiskThatDisappearsStartsAfresh) {
    tree_.write("diskstats", line("sdc", 1000, 1000, 1000));
    stats_.read();
    tree_.write("diskstats", line("sdc", 10, 10, 10));  // counters reset
    // A reset looks just like a wrap, so the old 1000 is kept and 10 is added.
    EXPECT_EQ(stats_.read()[0].values[0], 1010u);
    tree_.write("diskstats", "");  // unplugged
    // This read without the disk is what makes the reader forget it. Skipping it would turn the 5
    // below into 1000 + 10 + 5 = 1015.
    EXPECT_TRUE(stats_.read().empty());
    tree_.write("diskstats", line("sdc", 5, 5, 5));  // plugged in again
    EXPECT_EQ(stats_.read()[0].values[0], 5u);
}

TEST_F(DiskIoStatsTest, CollectorShape) {
    tree_.write("diskstats", test::read_fixture("host/statistics/live/proc/diskstats"));
    Json io = stats_.collect();
    ASSERT_EQ(io.size(), 10u);
    const Json& vda = io[8];
    // Each array element is an object with a single member, keyed by the disk's name.
    ASSERT_EQ(vda.size(), 1u);
    EXPECT_EQ(vda.begin().key(), "vda");
    std::vector<std::string> keys;
    for (auto it = vda["vda"].begin(); it != vda["vda"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"read_count", "write_count", "read_bytes", "write_bytes", "read_time",
                                              "write_time", "read_merged_count", "write_merged_count",
                                              "busy_time"}));
    EXPECT_TRUE(vda["vda"]["read_bytes"].is_number_unsigned());
}

TEST_F(DiskIoStatsTest, MissingDiskstatsFails) { EXPECT_THROW(stats_.read(), std::system_error); }

}  // namespace
}  // namespace qv
