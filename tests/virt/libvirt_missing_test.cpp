// needs: linux libvirt
// The loading of libvirt in a build with it, on a host where the library
// cannot be loaded, which this program plays by naming a library that does
// not exist. What the collector then answers: qemu_without_libvirt_test.cpp.
#include <gtest/gtest.h>

#include "core/debug.h"
#include "core/fs.h"
#include "support/log_capture.h"
#include "virt/libvirt/libvirt_api.h"
#include "virt/qemu.h"

namespace qv::virt {
namespace {

// Set before the first use of libvirt_api() in this program.
const bool LIBRARY_MISSING = (detail::set_libvirt_soname("libqv-test-no-libvirt.so.0"), true);

// The program is linked without libvirt: the library (and with it those
// only it brings) is not mapped while the collector has not loaded it.
TEST(QemuWithoutLibvirt, LibvirtIsNotMappedUntilLoaded) {
    auto maps = read_regular_file("/proc/self/maps", 16u << 20);
    ASSERT_TRUE(maps.has_value());
    EXPECT_EQ(maps->find("/libvirt.so"), std::string::npos);
}

// Why the library cannot be used, as dlerror() words it, on one debug line;
// the later uses of libvirt_api() log nothing more.
TEST(QemuWithoutLibvirt, LoadFailureOnOneEscapedDebugLine) {
    ASSERT_TRUE(LIBRARY_MISSING);
    {
        test::LogLines logs;
        detail::LoadedLibvirt missing = detail::load_libvirt_or_log("libqv-no-such\nlibvirt.so.0");
        EXPECT_EQ(missing.api, nullptr);
        EXPECT_NE(missing.error.find("libqv-no-such\nlibvirt.so.0"), std::string::npos) << missing.error;
        auto debug = logs.at("DEBUG");
        ASSERT_EQ(logs.lines().size(), 1u) << logs.all();
        ASSERT_EQ(debug.size(), 1u) << logs.all();
        EXPECT_EQ(debug[0].rfind("libvirt could not be loaded: libqv-no-such\\nlibvirt.so.0: ", 0), 0u) << debug[0];
    }
    // A library without every function the collector calls is not used.
    detail::LoadedLibvirt incomplete = detail::load_libvirt("libc.so.6");
    EXPECT_EQ(incomplete.api, nullptr);
    EXPECT_NE(incomplete.error.find("virConnectOpenReadOnly"), std::string::npos) << incomplete.error;

    libvirt_available();
    test::LogLines logs;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(libvirt_api(), nullptr);
    EXPECT_FALSE(libvirt_available());
    EXPECT_EQ(logs.lines().size(), 0u) << logs.all();
}

}  // namespace
}  // namespace qv::virt
