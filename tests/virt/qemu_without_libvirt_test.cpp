// A build without libvirt (every Windows build, a Linux build configured
// without it): the QEMU collector answers an empty list with one debug line
// and never fails. The build with libvirt is tested by qemu_test.cpp.
#include <gtest/gtest.h>

#include "core/debug.h"
#include "support/log_capture.h"
#include "virt/qemu.h"

namespace qv::virt {
namespace {

TEST(QemuWithoutLibvirt, EmptyListAndOneDebugLineWhateverTheUri) {
    if (libvirt_available()) GTEST_SKIP() << "this build has libvirt";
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

}  // namespace
}  // namespace qv::virt
