// needs: linux
// Load averages from the kernel's fixed-point figures.
#include <gtest/gtest.h>

#include <sys/sysinfo.h>

#include "host/load_average.h"

namespace qv {
namespace {

TEST(LoadAverage, FixedPointFiguresToNumbers) {
    // Figures captured from sysinfo(2) on this machine, and a busy host's.
    const std::uint64_t idle[3] = {896, 2976, 800};
    EXPECT_EQ(load_average_from_loads(idle).dump(), "[0.013671875,0.04541015625,0.01220703125]");
    const std::uint64_t busy[3] = {65536ULL * 37 + 32768, 65536ULL * 12, 0};
    EXPECT_EQ(load_average_from_loads(busy).dump(), "[37.5,12.0,0.0]");
}

TEST(LoadAverage, ThisHostInOrderOfPeriod) {
    struct sysinfo before {};
    ASSERT_EQ(::sysinfo(&before), 0);
    Json live = load_average();
    ASSERT_EQ(live.size(), 3u);
    for (const auto& v : live) {
        EXPECT_TRUE(v.is_number_float());
        EXPECT_GE(v.get<double>(), 0.0);
    }
    // The 15-minute figure moves slowly: the same as a moment ago, nearly.
    EXPECT_NEAR(live[2].get<double>(), before.loads[2] / 65536.0, 0.05);
}

}  // namespace
}  // namespace qv
