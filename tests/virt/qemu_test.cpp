// The QEMU collector's parts of every build: its options, the URIs it
// refuses, the names of domain states, and its answer without libvirt. The
// collector against libvirt: libvirt_qemu_test.cpp.
#include <gtest/gtest.h>

#include <utility>

#include "agent/collectors.h"
#include "core/debug.h"
#include "core/options.h"
#include "support/log_capture.h"
#include "virt/domains.h"
#include "virt/libvirt_connection.h"
#include "virt/qemu.h"

namespace qv::virt {
namespace {

// Exercises the QEMU collector at four points that need no running hypervisor. The first test goes
// through collect_metrics as a whole cycle does, and skips itself where libvirt can be used, since
// only then would the collector try to connect. The URI test calls refused_libvirt_uri directly on
// a table, then, where libvirt is available, sends one refused URI through qemu_metrics to see the
// refusal arrive as error lines. The last two tests check option parsing and state names as plain
// functions. The tests share no state.
TEST(QemuWithoutLibvirt, EmptyArrayAndOneDebugLine) {
    if (libvirt_available()) GTEST_SKIP() << "this build has libvirt";
    test::LogLines logs;
    Json sample = Json::object(), telemetry = Json::object();
    collect_metrics({{"qemu", true}}, sample, telemetry, Json::object());
    EXPECT_EQ(sample["qemu"], Json::array());
    EXPECT_FALSE(telemetry["qemu"].contains("errors")) << telemetry.dump();
    EXPECT_EQ(logs.count("libvirt not available, skipping QEMU metrics"), 1u);
}

TEST(QemuUri, OnlyLocalHypervisorsAreOpened) {
    // The flag is true when the URI must be refused. Scheme case and percent escapes must not
    // change the answer: comm%61nd reads as command and is refused like it.
    const std::pair<const char*, bool> cases[] = {
        // A local daemon's drivers, with or without the unix transport.
        {"qemu:///system", false},
        {"qemu:///session", false},
        {"QEMU:///system", false},
        {"qemu+unix:///system", false},
        {"qemu+unix:///session", false},
        {"lxc:///system", false},
        {"xen:///system", false},
        {"ch:///session", false},
        {"qemu:///system?mode=direct", false},
        {"qemu+unix:///system?socket=/run/libvirt/libvirt-sock-ro", false},
        {"qemu:///system?socket=/var/run/libvirt/virtqemud-sock-ro&mode=legacy", false},
        {"qemu:///system?socket=%2Frun%2Flibvirt%2Flibvirt-sock", false},
        // The test driver only with its built-in node.
        {"test:///default", false},
        {"test:///etc/passwd", true},
        {"test:///default/../etc/passwd", true},
        {"test:///default?x=1", true},
        {"TEST:///etc/passwd", true},
        {"test+unix:///etc/passwd", true},
        // Transports that start programs.
        {"qemu+ext:///system?command=/tmp/x", true},
        {"QEMU+EXT:///system", true},
        {"qemu+ssh://root@kvm1/system", true},
        {"qemu+libssh2://kvm1/system", true},
        {"qemu+libssh://kvm1/system", true},
        {"qemu+unix:///system?socket=/run/libvirt/s&netcat=/tmp/x", true},
        {"qemu:///system?Command=/tmp/x", true},
        {"qemu:///system?comm%61nd=/tmp/x", true},
        {"qemu:///system?x=1;command=/tmp/x", true},
        // Other hosts, other paths, other parameters.
        {"qemu+tls://kvm1.example/system?no_verify=0", true},
        {"qemu+tcp://kvm1.example/system", true},
        {"qemu://kvm1.example/system", true},
        {"qemu+unix://kvm1/system", true},
        {"qemu:///etc/passwd", true},
        {"qemu:///system/", true},
        {"qemu:///", true},
        {"lxc:///session", true},
        {"qemu:///system#x", true},
        {"qemu:///system?keyfile=/root/.ssh/id_rsa", true},
        {"qemu:///system?mode=other", true},
        {"qemu+unix:///system?socket=/tmp/s", true},
        {"qemu+unix:///system?socket=/run/libvirt/../../tmp/fifo", true},
        {"qemu+unix:///system?socket=/run/libvirt//x", true},
        {"qemu+unix:///system?socket=/run/libvirtx/s", true},
        {"qemu+unix:///system?socket=/run/libvirt/", true},
        {"qemu+unix:///system?socket=", true},
        {"qemu+unix:///system?socket=/run/libvirt/a%00b", true},
        // Drivers that read files, start programs or go elsewhere; aliases.
        {"vmwareplayer:///session", true},
        {"vbox:///session", true},
        {"esx://esx1.example/", true},
        {"hail", true},
        {"", true},
        {"qemu?x=a:b", true},
    };
    // refused_libvirt_uri answers with a reason, and an empty reason means the URI may be opened.
    for (const auto& [uri, refused] : cases) EXPECT_EQ(!refused_libvirt_uri(uri).empty(), refused) << uri;

    // The table needs no library and runs in every build; the part below connects through the
    // collector, so it needs one.
    if (!libvirt_available()) return;
    // Refused before libvirt sees it: the usual two error lines, no program run.
    const std::string uri = "qemu+ext:///system?command=/bin/true";
    test::LogLines logs;
    start_log_capture();
    EXPECT_EQ(qemu_metrics({uri}), Json::array());
    auto errors = stop_log_capture();
    // ASSERT and not EXPECT, because the lines below index into the two entries.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Cannot connect to libvirt at " + uri + ": the transport 'ext' starts a local program and is not used");
    EXPECT_EQ(errors[1], "No libvirt connection available");
}

// A missing member and an explicit null both give the default, while a value of the wrong type,
// such as the number 5, throws instead of being turned into text.
TEST(QemuOptions, UriTextOrDefault) {
    EXPECT_EQ(QemuOptions::from_json(Json::object()).uri, "qemu:///system");
    EXPECT_EQ(QemuOptions::from_json({{"uri", nullptr}}).uri, "qemu:///system");
    EXPECT_EQ(QemuOptions::from_json({{"uri", "test:///default"}}).uri, "test:///default");
    EXPECT_THROW(QemuOptions::from_json({{"uri", 5}}), OptionError);
}

// A number outside the named range comes back as its own decimal text, so 9 gives "9" and -1 gives
// "-1", and an unknown state still shows up in the sample.
TEST(QemuStates, NamesByNumber) {
    const std::pair<int, const char*> cases[] = {{0, "nostate"}, {1, "running"},  {3, "paused"},
                                                 {5, "shutoff"}, {7, "pmsuspended"}, {8, "last"},
                                                 {9, "9"},       {-1, "-1"}};
    for (const auto& [n, name] : cases) EXPECT_EQ(state_name(n), name) << n;
}

}  // namespace
}  // namespace qv::virt
