// needs: linux
// File-handle figures of Linux (file-nr).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <system_error>

#include "host/linux/files.h"
#include "statistics_support.h"
#include "support/manual_clock.h"

namespace qv {
namespace {

using test::TempTree;

// Checks how the reader turns the tab-separated integers of sys/fs/file-nr into the used count and
// the limit, what content it refuses, and when it reads the file anew. Most tests write the file
// in a scratch tree and build a new reader for each check, so each check parses what was written
// last. The sharing test keeps one reader over a manual clock instead, because it is about a
// reading handed from one call to the next. The last test runs the free functions on the host
// itself.
class FileNr : public ::testing::Test {
protected:
    void write(const std::string& text) { tree_.write("sys/fs/file-nr", text); }
    TempTree tree_;
    test::ManualClock clock_;
    // A fresh reader per check, so no reading is handed over between cases.
    FileHandleStats reader() { return FileHandleStats(tree_.path(), clock_); }
};

TEST_F(FileNr, UsedAndLimit) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::string text;
        std::int64_t used, limit;
    } cases[] = {
        {"1632\t0\t100000\n", 1632, 100000},
        {test::read_fixture("host/statistics/live/proc/sys/fs/file-nr"), 816, 2465855},
        {"1632\t0\t" + std::to_string(max) + "\n", 1632, max},
        {"  7\t0\t9  \n", 7, 9},
    };
    for (const auto& c : cases) {
        write(c.text);
        EXPECT_EQ(reader().used(), c.used) << c.text;
        EXPECT_EQ(reader().limit(), c.limit) << c.text;
    }
    write("1632\t0\t" + std::to_string(max) + "\n");
    Json limit = reader().limit();
    EXPECT_TRUE(limit.is_number_integer());
    // Compared as text: a double cannot hold 2^63 - 1 exactly, so a limit that passed through one
    // would print differently.
    EXPECT_EQ(limit.dump(), "9223372036854775807");
}

TEST_F(FileNr, ContentThatDoesNotSplitIntoIntegersFails) {
    // Tabs alone separate the fields, while blanks around a number are accepted above. With
    // 99999999999999999999 only the third field is beyond 64 bits, yet used() must throw as well.
    for (const char* text : {"1632 0 100000\n", "abc\n", "", "1632\t\t100000\n", "1632\t0\t99999999999999999999\n",
                             "1.5\t0\t3\n"}) {
        write(text);
        EXPECT_THROW(reader().used(), std::runtime_error) << text;
        EXPECT_THROW(reader().limit(), std::runtime_error) << text;
    }
    write("1632\t0\n");  // only two numbers: used is there, the maximum is not
    EXPECT_EQ(reader().used(), 1632);
    EXPECT_THROW(reader().limit(), std::runtime_error);
}

TEST_F(FileNr, MissingFileAndOtherSystemsGiveZeros) {
    EXPECT_EQ(reader().stats(), (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_EQ(reader().used(), 0);
    EXPECT_EQ(reader().limit(), 0);
    write("1632\t0\t100000\n");
    // Unreadable (here: a directory) is an error, not zeros.
    tree_.write("sys/fs/file-nr", "");
    // The file has to go first, since a directory cannot take a name that a file holds.
    std::filesystem::remove(tree_.path("sys/fs/file-nr"));
    tree_.mkdir("sys/fs/file-nr");
    EXPECT_THROW(reader().used(), std::system_error);
}

TEST_F(FileNr, UsedAndLimitShareOneRead) {
    FileHandleStats stats(tree_.path(), clock_);
    write("10\t0\t100\n");
    EXPECT_EQ(stats.used(), 10);
    // Rewriting the file between the calls tells the two apart: 100 can only come from the earlier
    // reading, 200 from a new one.
    write("20\t0\t200\n");
    EXPECT_EQ(stats.limit(), 100);  // the reading taken for `used`
    EXPECT_EQ(stats.limit(), 200);
    clock_.advance(60);
    EXPECT_EQ(stats.used(), 20);
}

TEST(FileHandleCollectors, ThisHost) {
    auto stats = file_handles_stats();
    ASSERT_EQ(stats.size(), 3u);
    EXPECT_GT(stats[0], 0);
    EXPECT_GE(stats[2], stats[0]);
    EXPECT_TRUE(file_handles_used().is_number_integer());
    EXPECT_TRUE(file_handles_limit().is_number_integer());
}

}  // namespace
}  // namespace qv
