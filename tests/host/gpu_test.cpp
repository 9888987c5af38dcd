// The GPU collector over a stand-in NVML (tests/shared_libs/fake_nvml_gpu.c)
// loaded at run time: two devices, the second of which has no handle; the
// first has no fan reading and a process that uses it both ways.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "host/gpu.h"
#include "support/log_capture.h"

namespace qv {
namespace {

using test::LogLines;

std::string fake_path() {
    // Appended, not `std::string(...) + "..."`: GCC 12 warns falsely
    // (-Warray-bounds) about the latter in optimised builds.
    std::string path = QV_BINARY_DIR;
#ifdef _WIN32
    path += "/test_libs/fake_nvml_gpu.dll";
#else
    path += "/test_libs/fake_nvml_gpu.so";
#endif
    return path;
}

// The stand-in library with its scenario switches; reset before each test.
class GpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(fake_path())) << "build the fake_nvml_gpu target first (" << fake_path() << ")";
        lib_ = nvml::Library::open(fake_path());
        ASSERT_TRUE(lib_->loaded()) << lib_->load_error();
        reinterpret_cast<void (*)()>(lib_->symbol("fake_nvml_reset"))();
    }
    void set(const char* name, int value) const {
        // The cast has to match the C function's real signature, as the compiler cannot check a
        // symbol looked up at run time.
        reinterpret_cast<void (*)(const char*, int)>(lib_->symbol("fake_nvml_set"))(name, value);
    }
    int inits() const { return reinterpret_cast<int (*)()>(lib_->symbol("fake_nvml_init_calls"))(); }
    int shutdowns() const { return reinterpret_cast<int (*)()>(lib_->symbol("fake_nvml_shutdown_calls"))(); }
    Json collect() {
        // A new flag for each call, so a message meant to appear once is not held back by an
        // earlier collect().
        bool logged = false;
        return gpu_metrics(*lib_, logged);
    }

    std::shared_ptr<const nvml::Library> lib_;
};

// Pid 4242 is listed twice on purpose: the compute and the graphics query each report it, with
// their own memory figure, and the entries are not merged.
const Json DEVICE_0 = Json::parse(R"({
  "index": 0, "name": "NVIDIA GeForce RTX 3060", "temperature": 40, "fan_speed": null,
  "power_draw": 25000, "power_limit": 170000, "utilization_gpu": 12, "utilization_memory": 7,
  "memory_used": 1073741824, "memory_total": 12884901888, "memory_free": 11811160064,
  "clock_sm": 1777, "clock_mem": 7500,
  "processes": [{"pid": 4242, "memory_used": 536870912}, {"pid": 4242, "memory_used": 268435456},
                {"pid": 77, "memory_used": null}]})");

TEST_F(GpuTest, TwoDevicesOneWithoutHandle) {
    LogLines logs;
    Json gpus = collect();
    ASSERT_TRUE(gpus.is_array());
    // The device without a handle is left out of the array, with no null in its place; the error
    // line below is its only trace.
    ASSERT_EQ(gpus.size(), 1u);
    // Whole record, member order included (it is the wire format).
    EXPECT_EQ(gpus[0].dump(), DEVICE_0.dump());
    EXPECT_EQ(logs.count("[ERROR]"), 1u) << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(logs.contains("gpu: error collecting GPU 1: NVML_ERROR_GPU_IS_LOST: GPU is lost"))
        << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(inits(), 1);
    // One lost device must not keep the collector from pairing its init with a shutdown.
    EXPECT_EQ(shutdowns(), 1);
}

TEST_F(GpuTest, EveryDeviceAnswersAndNamesAreRepaired) {
    set("count", 3);
    set("handle_error_index", -1);
    // No device has index -1, so none of the three is refused a handle.
    Json gpus = collect();
    ASSERT_EQ(gpus.size(), 3u);
    for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(gpus[i]["index"], i);
    EXPECT_EQ(gpus[1]["fan_speed"], 30);
    EXPECT_EQ(gpus[1]["processes"], Json::array());
    // EF BF BD is U+FFFD, the replacement character. The name has to be valid UTF-8 by the time
    // dump() writes the record.
    EXPECT_EQ(gpus[2]["name"], "Tesla \xEF\xBF\xBD T4");
    EXPECT_NO_THROW(gpus.dump());
}

// Failing calls: what the collector gives back and whether NVML was shut down.
TEST_F(GpuTest, FailingCalls) {
    struct Case {
        const char* name;
        const char* setting;
        int value;
        bool null_result;
        int shutdowns;
    };
    // A failed init leaves nothing to shut down, hence 0, while a failed count comes after a good
    // init and still needs its shutdown. Finding no GPU is a valid result, an empty array and not
    // null.
    const Case cases[] = {
        {"no GPU", "count", 0, false, 1},
        {"init fails", "init_error", 9, true, 0},
        {"count fails", "count_error", 18, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, so without this reset init_error would still be set
        // in the next case and the shutdown count would add up.
        reinterpret_cast<void (*)()>(lib_->symbol("fake_nvml_reset"))();
        set(c.setting, c.value);
        LogLines logs;
        Json result = collect();
        if (c.null_result) {
            EXPECT_TRUE(result.is_null()) << result.dump();
        } else {
            EXPECT_EQ(result, Json::array());
        }
        EXPECT_EQ(shutdowns(), c.shutdowns);
        EXPECT_EQ(logs.count("[ERROR]"), 0u) << ::testing::PrintToString(logs.lines());
    }
}

TEST_F(GpuTest, FailingQueriesEmptyOnlyTheirFields) {
    set("utilization_error", 3);
    set("compute_error", 999);
    Json gpus = collect();
    ASSERT_EQ(gpus.size(), 1u);
    // One failing utilization switch empties both fields, but the memory figures come through.
    EXPECT_TRUE(gpus[0]["utilization_gpu"].is_null());
    EXPECT_TRUE(gpus[0]["utilization_memory"].is_null());
    EXPECT_EQ(gpus[0]["memory_used"], 1073741824);
    // Only the graphics query's processes remain.
    EXPECT_EQ(gpus[0]["processes"], Json::parse(R"([{"pid":4242,"memory_used":268435456},{"pid":77,"memory_used":null}])"));
}

TEST_F(GpuTest, FailingShutdownReachesTheRegistry) {
    set("shutdown_error", 999);
    EXPECT_THROW(collect(), std::runtime_error);
    // The shutdown was attempted exactly once before the exception left the collector.
    EXPECT_EQ(shutdowns(), 1);
}

TEST(GpuMissingLibrary, NullEveryCycleAndOneInfoLine) {
    auto missing = nvml::Library::open("/nonexistent/libnvidia-ml.so.1");
    ASSERT_FALSE(missing->loaded());
    // Both calls share this flag, which is how the second one knows that the line has already been
    // logged.
    bool logged = false;
    LogLines logs;
    EXPECT_TRUE(gpu_metrics(*missing, logged).is_null());
    EXPECT_TRUE(gpu_metrics(*missing, logged).is_null());
    EXPECT_EQ(logs.count("; NVIDIA GPU collection disabled"), 1u) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(logs.count("[INFO]"), 1u);
}

}  // namespace
}  // namespace qv
