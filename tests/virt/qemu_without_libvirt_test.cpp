// Without libvirt: a build without it (every Windows build, a Linux build
// configured without it), or a host where the library cannot be loaded,
// which this program plays in a build with libvirt by naming a library that
// does not exist. The QEMU collector answers an empty list with one debug
// line and never fails. The loading of the library: libvirt_missing_test.cpp
// and libvirt_qemu_test.cpp.
#include <gtest/gtest.h>

#include "agent/collectors.h"
#include "core/debug.h"
#include "support/log_capture.h"
#include "virt/qemu.h"

namespace qv::virt {
namespace {

// Set before the first use of libvirt_api() in this program (no effect in a
// build without libvirt).
const bool LIBRARY_MISSING = (detail::set_libvirt_soname("libqv-test-no-libvirt.so.0"), true);

TEST(QemuWithoutLibvirt, EmptyListAndOneDebugLineWhateverTheUri) {
    // The first use of the library (its load): libvirt_missing_test.cpp.
    ASSERT_FALSE(libvirt_available());
    for (const char* uri : {"qemu:///system", "test:///default", "qemu+ssh://elsewhere/system"}) {
        SCOPED_TRACE(uri);
        test::LogLines logs;
        QemuOptions options;
        options.uri = uri;
        EXPECT_EQ(qemu_metrics(options), Json::array());
        EXPECT_EQ(logs.count("libvirt not available, skipping QEMU metrics"), 1u) << logs.all();
        EXPECT_EQ(logs.lines().size(), 1u) << logs.all();
    }
}

TEST(QemuWithoutLibvirt, CollectorAndCycleAnswerEmptyWithoutErrors) {
    ASSERT_FALSE(libvirt_available());
    test::LogLines logs;
    QemuCollector collector("qemu:///system");
    EXPECT_EQ(collector.collect(), Json::array());
    collector.close();
    EXPECT_EQ(logs.lines().size(), 0u) << logs.all();

    Json sample = Json::object(), telemetry = Json::object();
    collect_metrics({{"qemu", true}}, sample, telemetry, Json::object());
    EXPECT_EQ(sample["qemu"], Json::array());
    EXPECT_FALSE(telemetry["qemu"].contains("errors")) << telemetry.dump();
}

}  // namespace
}  // namespace qv::virt
