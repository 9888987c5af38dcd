// Load averages from /proc/loadavg.
#include <gtest/gtest.h>

#include <system_error>

#include "host/load_average.h"
#include "host_a_support.h"

namespace qv {
namespace {

TEST(LoadAverage, ThreeNumbersInOrder) {
    EXPECT_EQ(load_average_from(test::fixture("live/proc")).dump(), "[1.68,1.43,0.65]");
    EXPECT_EQ(load_average_from(test::fixture("old_kernel/proc")).dump(), "[0.08,0.03,0.05]");
    Json live = load_average();
    ASSERT_EQ(live.size(), 3u);
    for (const auto& v : live) EXPECT_TRUE(v.is_number_float());
}

TEST(LoadAverage, BadFileFails) {
    test::TempTree tree;
    EXPECT_THROW(load_average_from(tree.path()), std::system_error);
    for (const char* text : {"", "0.10 0.20\n", "0.10 abc 0.30 1/2 3\n", "nan 0.1 0.2 1/2 3\n"}) {
        tree.write("loadavg", text);
        EXPECT_THROW(load_average_from(tree.path()), std::runtime_error) << text;
    }
}

}  // namespace
}  // namespace qv
