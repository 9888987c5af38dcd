// needs: linux
// Temperature and fan sensors from hwmon (and thermal zones).
#include <gtest/gtest.h>

#include "host/fans.h"
#include "host/temperatures.h"
#include "host/linux/sensors.h"
#include "statistics_support.h"

namespace qv {
namespace {

using test::TempTree;

// The captured-style tree plus files that fail with EIO, as broken sensors do.
class SensorTree : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.copy_fixture("host/statistics/sensors");
        const std::string h = "sys/class/hwmon/";
        tree_.symlink(h + "hwmon2/temp4_input", test::EIO_FILE);  // current unreadable: left out
        tree_.write(h + "hwmon2/temp4_label", "Core 2\n");
        tree_.symlink(h + "hwmon1/temp2_crit", test::EIO_FILE);   // threshold unreadable: null
        tree_.symlink(h + "hwmon0/temp1_label", test::EIO_FILE);  // label unreadable: empty
        tree_.symlink(h + "hwmon3/fan4_input", test::EIO_FILE);   // fan speed unreadable: left out
        tree_.symlink(h + "hwmon4/name", test::EIO_FILE);         // group name unreadable: left out
        tree_.write(h + "hwmon4/temp1_input", "50000\n");
        tree_.write(h + "hwmon4/fan1_input", "1000\n");
    }
    TempTree tree_;
};

TEST_F(SensorTree, TemperaturesGroupedBySensorName) {
    Json t = read_temperatures(tree_.path() + "/sys");
    // Groups in the order of their first sensor; sensors in path order
    // (hwmon1 < hwmon10 < hwmon2, temp1 < temp10 < temp2).
    EXPECT_EQ(t.dump(),
              R"({"acpitz":[["",27.8,null,119.0]],)"
              R"("nvme":[["Composite",38.85,81.85,84.85],["Sensor 1",41.85,65261.85,null],["Composite",35.85,null,null]],)"
              R"("coretemp":[["Package id 0",45.0,80.0,100.0],["Core 8",43.0,80.0,100.0],["Core 0",42.0,80.0,100.0],)"
              R"(["Core 1",44.5,null,100.0]],)"
              R"("nct6775":[["SYSTIN",36.0,null,null]]})");
}

TEST_F(SensorTree, FansGroupedBySensorName) {
    test::LogLines log;
    Json f = read_fans(tree_.path() + "/sys");
    // fan3 holds no number and fan4 fails with EIO: both left out, the rest kept.
    EXPECT_EQ(f.dump(), R"({"nct6775":[["",1205],["",870],["CPU_FAN",0]]})");
    EXPECT_TRUE(log.contains("fan3_input does not hold a number"));
    EXPECT_TRUE(log.contains("fan4_input: Input/output error"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.rfind("[DEBUG]", 0), 0u) << line;
}

TEST(Sensors, OlderLayoutWithADeviceDirectory) {
    const std::string sys = test::fixture_path("host/statistics/sensors_device_dir/sys");
    EXPECT_EQ(read_temperatures(sys).dump(),
              R"({"it8721":[["",30.0,null,null],["",51.0,70.0,null]],"pch_cannonlake":[["",47.0,null,null]]})");
    // Fans are looked for in device/ only when no hwmon directory has any.
    EXPECT_EQ(read_fans(sys).dump(), R"({"it8721":[["CPU fan",2280]]})");
}

TEST(Sensors, ThermalZonesWhenHwmonHasNoTemperature) {
    EXPECT_EQ(read_temperatures(test::fixture_path("host/statistics/thermal/sys")).dump(),
              R"({"acpitz":[["",27.8,95.0,119.0]],"x86_pkg_temp":[["",46.0,null,null]]})");
}

TEST(Sensors, NoSensorsGiveEmptyObjects) {
    TempTree tree;
    for (const std::string& sys : {tree.path() + "/sys", std::string("/nonexistent")}) {
        Json t = read_temperatures(sys);
        Json f = read_fans(sys);
        EXPECT_TRUE(t.is_object());
        EXPECT_TRUE(t.empty());
        EXPECT_TRUE(f.is_object());
        EXPECT_TRUE(f.empty());
    }
    EXPECT_TRUE(temperatures().is_object());
    EXPECT_TRUE(fans().is_object());
}

}  // namespace
}  // namespace qv
