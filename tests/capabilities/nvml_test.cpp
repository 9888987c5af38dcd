// needs: linux sh
// The NVML loader and the GPU capability check, against fake NVML libraries
// built with the tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "caps_test_support.h"
#include "core/subprocess_utils.h"
#include "platform/nvml.h"

namespace qv::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Tests the loading of the NVML library and the GPU check built on it, using fake libraries from
// the build tree. FAKE_NVML_MODE selects how the fake behaves and has to be set before the check
// runs; TearDown removes it again. FakeCounters opens the same library file as the probe, and as
// the dynamic loader maps a file once per process, both work on the same counters. One test starts
// this program again as a child process to see when the real library is first looked for.
std::string lib_path(const char* name) { return std::string(QV_BINARY_DIR) + "/test_libs/" + name; }

// Counters kept inside the fake library.
struct FakeCounters {
    // Holding this handle keeps the library mapped, so the counts remain after a probe has let go
    // of its own.
    std::shared_ptr<const nvml::Library> lib = nvml::Library::open(lib_path("fake_nvml.so"));
    int call(const char* fn) const {
        // A symbol is a bare address without a type, so the function named must take no arguments
        // and return int. A missing one gives -1, which no expected count equals.
        auto f = reinterpret_cast<int (*)()>(lib->symbol(fn));
        return f ? f() : -1;
    }
    void reset() const {
        // Does nothing when the symbol is missing.
        if (auto f = reinterpret_cast<void (*)()>(lib->symbol("fake_nvml_reset"))) f();
    }
    int inits() const { return call("fake_nvml_init_calls"); }
    int shutdowns() const { return call("fake_nvml_shutdown_calls"); }
};

class NvmlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so an unbuilt library gives
        // this one message.
        ASSERT_EQ(::access(lib_path("fake_nvml.so").c_str(), R_OK), 0)
            << "build the fake_nvml target first (" << lib_path("fake_nvml.so") << ")";
    }
    void TearDown() override { ::unsetenv("FAKE_NVML_MODE"); }
};

TEST_F(NvmlTest, LoaderResolvesTheEntryPointsOrSaysWhyNot) {
    auto fake = nvml::Library::open(lib_path("fake_nvml.so"));
    ASSERT_TRUE(fake->loaded()) << fake->load_error();
    EXPECT_NE(fake->init, nullptr);
    EXPECT_NE(fake->device_get_count, nullptr);
    EXPECT_NE(fake->shutdown, nullptr);
    EXPECT_EQ(fake->error_string_fn, nullptr);  // the fake has no nvmlErrorString
    EXPECT_NE(fake->symbol("fake_nvml_init_calls"), nullptr);
    EXPECT_EQ(fake->symbol("nvmlDeviceGetHandleByIndex_v2"), nullptr);
    // Messages come from the built-in table when the library has none.
    EXPECT_EQ(fake->error_string(nvml::ERROR_DRIVER_NOT_LOADED), "Driver Not Loaded");
    EXPECT_EQ(fake->error_text(nvml::ERROR_UNKNOWN), "NVML_ERROR_UNKNOWN: Unknown Error");
    // A code outside the table still gives a usable text, with the number in both halves.
    EXPECT_EQ(fake->error_text(4711), "NVML_ERROR_4711: Unknown NVML error 4711");

    // A failed open still returns an object: loaded() is false, load_error() has the loader's
    // message and symbol() gives null, so callers need not test the pointer first.
    auto missing = nvml::Library::open("/nonexistent/libnvidia-ml.so.1");
    EXPECT_FALSE(missing->loaded());
    EXPECT_THAT(missing->load_error(), HasSubstr("cannot open shared object file"));
    EXPECT_EQ(missing->symbol("nvmlInit"), nullptr);

    auto incomplete = nvml::Library::open(lib_path("fake_nvml_incomplete.so"));
    EXPECT_FALSE(incomplete->loaded());
    EXPECT_THAT(incomplete->load_error(), HasSubstr("undefined symbol: nvmlDeviceGetCount"));
    // The symbol reported missing is nvmlDeviceGetCount, yet init is null too: a library that is
    // not fully usable offers no entry point here.
    EXPECT_EQ(incomplete->init, nullptr);
}

TEST_F(NvmlTest, ProcessLibraryIsOpenedOnce) {
    EXPECT_EQ(nvml::default_library().get(), nvml::default_library().get());
    EXPECT_EQ(nvml::default_library()->path(), "libnvidia-ml.so.1");
    // Compares the two answers with each other and not with a fixed value, so the test holds with
    // or without an NVIDIA driver.
    EXPECT_EQ(has_nvml(), nvml::default_library()->loaded());
}

// Runs this test program again with the dynamic loader reporting the
// libraries it looks for (LD_DEBUG=libs); returns the report's lines that
// look for NVML.
std::vector<std::string> nvml_lookups(const std::string& arg) {
    RunOptions run;
    run.timeout = 60;
    run.env = get_clean_env();
    (*run.env)["LD_DEBUG"] = "libs";
    // The link is resolved first, so the child is started by the program's real path.
    CommandResult r = run_command({std::filesystem::read_symlink("/proc/self/exe").string(), arg}, run);
    EXPECT_TRUE(r.ok()) << arg << ": " << r.error << r.out;
    const std::string lookup = std::string("find library=") + nvml::DEFAULT_LIBRARY;
    std::vector<std::string> lines;
    // The loader writes its LD_DEBUG report to standard error, apart from the test listing on
    // standard output.
    std::istringstream report(r.err);
    for (std::string line; std::getline(report, line);)
        if (line.find(lookup) != std::string::npos) lines.push_back(line);
    return lines;
}

// The program links the probe; loading it and listing its tests runs every
// static initialiser but must not look for NVML. The first use does.
TEST_F(NvmlTest, ProcessLibraryIsOpenedOnFirstUseNotWhenTheProgramLoads) {
    EXPECT_THAT(nvml_lookups("--gtest_list_tests"), IsEmpty());
    // The test chosen here starts no further process, so the program does not call itself without
    // end. The lookup is reported even where the library is not installed.
    EXPECT_THAT(nvml_lookups("--gtest_filter=NvmlTest.ProcessLibraryIsOpenedOnce"), Not(IsEmpty()));
}

TEST_F(NvmlTest, GpuCheckInitialisesCountsAndShutsDown) {
    struct Case {
        const char* mode;
        std::string expected;
        std::string debug;
        int shutdowns;
    };
    // The last number is the count of shutdown calls expected. An nvmlInit that failed must not be
    // followed by a shutdown (0), while one that succeeded needs its shutdown even when counting
    // the devices fails afterwards (1).
    const std::vector<Case> cases = {
        {"one", "true|<none>", "_can_access_gpu: found 1 GPU(s) -> AVAILABLE", 1},
        {"none", "false|0 GPUs detected", "_can_access_gpu: found 0 GPU(s) -> UNAVAILABLE", 1},
        {"fail", "false|nvmlInit failed: Driver Not Loaded", "_can_access_gpu: nvmlInit failed: Driver Not Loaded", 0},
        {"countfail", "false|NVML_ERROR_UNKNOWN: Unknown Error",
         "_can_access_gpu: exception: NVML_ERROR_UNKNOWN: Unknown Error", 1},
    };
    FakeHost host;
    FakeCounters counters;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ::setenv("FAKE_NVML_MODE", c.mode, 1);
        PermissionProbe p(registry_capabilities(), host.options());
        // Reset after the probe is built, so the counts below cover the check alone.
        counters.reset();
        LogLines logs;
        EXPECT_EQ(run_check(p, [&] { return p.can_access_gpu(); }), c.expected);
        EXPECT_THAT(logs.at("DEBUG"), Contains(c.debug));
        EXPECT_EQ(counters.inits(), 1);
        EXPECT_EQ(counters.shutdowns(), c.shutdowns);
    }
}

TEST_F(NvmlTest, GpuCheckWithoutLibrary) {
    FakeHost host;
    // A library that is absent and one that lacks a symbol give the same kind of reason, each with
    // its path.
    for (const auto& path : {std::string("/nonexistent/libnvidia-ml.so.1"), lib_path("fake_nvml_incomplete.so")}) {
        SCOPED_TRACE(path);
        ProbeOptions o = host.options();
        o.nvml_library = path;
        PermissionProbe p(registry_capabilities(), o);
        LogLines logs;
        std::string got = run_check(p, [&] { return p.can_access_gpu(); });
        EXPECT_THAT(got, StartsWith("false|NVML library not installed: " + path));
        EXPECT_THAT(logs.at("DEBUG"), Contains(StartsWith("_can_access_gpu: NVML library not installed: ")));
        // The reason is also kept under the capability's own key. substr(6) cuts off "false|",
        // which is six characters long.
        EXPECT_EQ(p.get_reasons().value("nvidia_gpu", ""), got.substr(6));
    }
}

}  // namespace
}  // namespace qv::test
