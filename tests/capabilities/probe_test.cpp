// needs: linux sh
// The capability probe as a whole: the maps, the log lines of the first probe
// and of changes, the periodic and forced re-probe, the Windows table and the
// banner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "build_config.h"
#include "caps_test_support.h"
#include "core/env.h"
#include "core/policy.h"
#include "platform/nvml.h"
#include "platform/windows_facilities.h"
#include "support/fake_windows_facilities.h"
#include "support/manual_clock.h"

namespace qv::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Order is part of the expectation: the tests compare these names position by position with the
// keys of the capability map, and the log test indexes lines by the same positions, such as 12 for
// smart_storage and 20 for snmp.
const std::vector<std::string> LINUX_NAMES = {
    "cpu",          "memory",       "load_average", "io",         "network", "partitions",    "file_handles",
    "ports",        "processes",    "temperatures", "fans",       "nvidia_gpu", "smart_storage", "raid_storage",
    "fail2ban",     "zfs",          "docker",       "qemu",       "proxmox", "packages",      "snmp"};

// The first eight rows are constant on Windows. The last five, from temperatures to
// software_inventory, are checked and so can turn up as missing.
const std::vector<std::string> WINDOWS_NAMES = {"cpu",         "memory",      "io",         "network",
                                                "partitions",  "file_handles", "ports",     "processes",
                                                "temperatures", "fans",        "nvidia_gpu", "disk_health",
                                                "software_inventory"};

// Returns the keys in the object's own iteration order, without sorting, so a comparison with the
// name lists also checks the order of the map.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

// Each test gets a fresh fake host on which everything is present, and takes away or replaces the
// pieces it is about. That has to happen before the probe is constructed, because the constructor
// already runs the first probe.
class ProbeTest : public ::testing::Test {
protected:
    // The mode is read from the process environment, so it is set before a test body builds a
    // probe and removed afterwards, lest it carry over into the next test.
    void SetUp() override { ::setenv("FAKE_NVML_MODE", "one", 1); }
    void TearDown() override { ::unsetenv("FAKE_NVML_MODE"); }

    FakeHost host;
    // Plain concatenation: p has to start with a slash, as in "/proc/stat".
    std::string rootp(const std::string& p) const { return host.root + p; }
    void remove_tool(const std::string& name) { ::unlink((host.bin + "/" + name).c_str()); }
};

TEST_F(ProbeTest, FullHostHasEveryCapabilityInTableOrderAndLogsNothing) {
    // The capture starts before the probe is built, since the lines of the first probe are written
    // during construction.
    LogLines logs("info");
    PermissionProbe probe(registry_capabilities(), host.options());
    EXPECT_THAT(logs.lines(), IsEmpty());
    Json all = probe.get_all();
    EXPECT_THAT(keys(all), ElementsAreArray(LINUX_NAMES));
    EXPECT_THAT(probe.get_unavailable(), IsEmpty());
    EXPECT_THAT(probe.get_available(), ElementsAreArray(LINUX_NAMES));
    // With nothing missing the reasons are an empty object, not a JSON null.
    EXPECT_EQ(probe.get_reasons(), Json::object());
    EXPECT_FALSE(probe.windows_family());
    EXPECT_THAT(probe.banner_text(), HasSubstr("\n  [+] Full monitoring capabilities available\n\n" +
                                               std::string(60, '=') + "\n\n"));
    EXPECT_THAT(probe.banner_text(), ::testing::Not(HasSubstr("[-]")));
}

TEST_F(ProbeTest, EmptyHostExplainsEveryMissingCapability) {
    TempDir empty;
    make_dirs(empty / "bin");
    ProbeOptions o;
    // This directory is never created, so each path looked up beneath the root is missing.
    o.root = empty / "root";
    Environment env = get_clean_env();
    // PATH holds one empty directory, which keeps tools installed on the machine running the test
    // from being found.
    env["PATH"] = empty / "bin";
    o.env = env;
    o.system = Systems::posix;
    // A path that cannot be loaded keeps a real NVIDIA library on the test machine from making
    // nvidia_gpu available.
    o.nvml_library = "/nonexistent/libnvidia-ml.so.1";
    LogLines logs("info");
    PermissionProbe probe(registry_capabilities(), o);

    Json all = probe.get_all();
    EXPECT_THAT(keys(all), ElementsAreArray(LINUX_NAMES));
    EXPECT_THAT(probe.get_unavailable(), ElementsAreArray(LINUX_NAMES));
    Json reasons = probe.get_reasons();
    EXPECT_THAT(keys(reasons), ElementsAreArray(LINUX_NAMES));
    EXPECT_EQ(reasons["cpu"], "/proc/stat does not exist");
    EXPECT_EQ(reasons["processes"], "/proc/self/stat does not exist");
    EXPECT_EQ(reasons["temperatures"], "/sys/class/hwmon does not exist");
    EXPECT_EQ(reasons["fail2ban"], "fail2ban-client not found in PATH");
    EXPECT_EQ(reasons["docker"], "/var/run/docker.sock does not exist");
    // Proxmox has two ways to be detected, the directory or the tool, and the reason names both
    // because both failed.
    EXPECT_EQ(reasons["proxmox"], "/etc/pve missing and pvesh not in PATH");

    // One info line per missing capability, in map order.
    auto info = logs.at("INFO");
    // Fatal on a mismatch, because the lines below index up to 20 and would read past the end of a
    // shorter list.
    ASSERT_EQ(info.size(), LINUX_NAMES.size());
    // cpu has no hint on how to obtain it, so the reason follows "unavailable" directly.
    // smart_storage and snmp below have one, which goes between the colon and the bracketed
    // reason.
    EXPECT_EQ(info[0], "Capability 'cpu' unavailable (/proc/stat does not exist)");
    EXPECT_EQ(info[12], "Capability 'smart_storage' unavailable: requires sudo smartctl (smartctl not found in PATH)");
    EXPECT_EQ(info[20], "Capability 'snmp' unavailable: requires net-snmp (snmpget not found in PATH)");
}

// A missing capability without a hint is a middle case: the banner can no longer claim full
// monitoring, but it does not point to the documentation either.
TEST_F(ProbeTest, OnlyPortsMissingShowsInBannerWithoutSummary) {
    ::unlink(rootp("/proc/net/tcp").c_str());
    LogLines logs("info");
    PermissionProbe probe(registry_capabilities(), host.options());
    EXPECT_THAT(logs.at("INFO"), ElementsAre("Capability 'ports' unavailable (/proc/net/tcp does not exist)"));
    EXPECT_THAT(probe.get_unavailable(), ElementsAre("ports"));
    std::string banner = probe.banner_text();
    // The row carries no bracketed text, because ports has no hint and the banner leaves the
    // reason out.
    EXPECT_THAT(banner, HasSubstr("\n    [+] File Handles\n    [-] Ports\n    [+] Processes\n"));
    EXPECT_THAT(banner, ::testing::Not(HasSubstr("  [!]")));
    EXPECT_THAT(banner, ::testing::Not(HasSubstr("  [+] Full")));
    // Two empty lines precede the closing rule: one ends the Networking section, and the other
    // remains where a summary line would have been followed by its own blank line.
    EXPECT_THAT(banner, ::testing::EndsWith("    [+] Snmp\n\n\n" + std::string(60, '=') + "\n\n"));
}

TEST_F(ProbeTest, BannerOfAHostWithoutZfsLibvirtProxmoxAndSnmp) {
    // The tool is still found in PATH but fails, so zfs is missing because of what the command
    // printed on stderr, not because of an absent file.
    write_tool(host.bin, "zpool", "echo 'The ZFS modules are not loaded.' >&2; exit 1");
    ::unlink(rootp("/var/run/libvirt/libvirt-sock-ro").c_str());
    ::rmdir(rootp("/etc/pve").c_str());
    remove_tool("snmpget");
    PermissionProbe probe(registry_capabilities(), host.options());
    const std::string rule(60, '=');
    // Spelled out in full to pin spacing and grouping. Sections do not follow the order of the
    // map: fail2ban comes before zfs there, yet is shown under Security, after Storage and
    // Services.
    const std::string expected = "\n" + rule + "\n  Quorvanta Agent - Capabilities Detection\n" + rule +
                                 "\n\n"
                                 "  Core Metrics:\n"
                                 "    [+] Cpu\n    [+] Memory\n    [+] Load Average\n    [+] Io\n    [+] Network\n"
                                 "    [+] Partitions\n    [+] File Handles\n    [+] Ports\n    [+] Processes\n\n"
                                 "  Hardware Sensors:\n"
                                 "    [+] Temperatures\n    [+] Fans\n    [+] Nvidia Gpu\n\n"
                                 "  Storage:\n"
                                 "    [+] Smart Storage\n    [+] Raid Storage\n    [-] Zfs (requires zfs permissions)\n\n"
                                 "  Services:\n"
                                 "    [+] Docker\n    [-] Qemu (requires libvirt group)\n"
                                 "    [-] Proxmox (requires Proxmox VE host)\n\n"
                                 "  Security:\n"
                                 "    [+] Fail2Ban\n    [+] Packages\n\n"
                                 "  Networking:\n"
                                 "    [-] Snmp (requires net-snmp)\n\n"
                                 "  [!] Some features unavailable. See: " QV_DOCS_URL "\n\n" +
                                 rule + "\n\n";
    EXPECT_EQ(probe.banner_text(), expected);
    // The banner never shows reasons.
    EXPECT_THAT(probe.banner_text(), ::testing::Not(HasSubstr("not loaded")));
    // The reason is the command that was run followed by its stderr text, and it is available here
    // even though the banner shows only the hint.
    EXPECT_EQ(probe.get_reasons()["zfs"], "zpool list: The ZFS modules are not loaded.");
}

TEST_F(ProbeTest, ChangesBetweenProbesLogOneLineEach) {
    PermissionProbe probe(registry_capabilities(), host.options());
    Json before = probe.get_all();
    // Created after the first probe, so the capture holds only what the re-probes write.
    LogLines logs("info");

    // Unchanged: only the forced re-probe's own line.
    probe.force_refresh();
    EXPECT_THAT(logs.at("INFO"), ElementsAre("Force re-probing capabilities..."));

    logs.clear();
    ::unlink(rootp("/proc/stat").c_str());
    // The returned map is a new one, which the checks below compare with the copy taken before the
    // file was removed.
    Json after = probe.force_refresh();
    // A change is worded "is now UNAVAILABLE", unlike the plain "unavailable" of a first probe.
    // The other capabilities kept their state and add no line.
    EXPECT_THAT(logs.at("INFO"), ElementsAre("Force re-probing capabilities...",
                                             "Capability 'cpu' is now UNAVAILABLE (/proc/stat does not exist)"));
    EXPECT_FALSE(after["cpu"]);
    EXPECT_TRUE(before["cpu"]);  // earlier copies keep the earlier map
    EXPECT_EQ(probe.get_reasons(), Json({{"cpu", "/proc/stat does not exist"}}));

    logs.clear();
    // The content is not valid for /proc/stat, but cpu becomes available again all the same: the
    // check does not parse the file.
    write_file(rootp("/proc/stat"), "x\n");
    ::unlink(rootp("/var/run/docker.sock").c_str());
    probe.force_refresh();
    // One re-probe reports both directions. The lines follow the order of the map, so cpu comes
    // before docker, and only the loss carries a hint and a reason.
    EXPECT_THAT(logs.at("INFO"),
                ElementsAre("Force re-probing capabilities...", "Capability 'cpu' is now AVAILABLE",
                            "Capability 'docker' is now UNAVAILABLE: requires docker group "
                            "(/var/run/docker.sock does not exist)"));
    // Recovery removed the cpu entry, so the map holds reasons only for what is missing now.
    EXPECT_EQ(probe.get_reasons(), Json({{"docker", "/var/run/docker.sock does not exist"}}));
    EXPECT_TRUE(probe.get("cpu"));
    // The default does not override a known false. It is meant for names the map does not hold.
    EXPECT_FALSE(probe.get("docker", true));
}

TEST_F(ProbeTest, GroupsTheLocalPolicyDeniesAreReportedMissingWithoutACheck) {
    // The local policy is shared by the whole process. A destructor clears it even if an exception
    // ends the test early, so that later tests do not run under it.
    struct PolicyGuard {
        ~PolicyGuard() { set_local_policy(nullptr); }
    } guard;
    // Set before the probe is constructed, so that the first probe already sees the denial.
    set_local_policy(std::make_shared<LocalPolicy>(
        LocalPolicy::from_json(Json::parse(R"({"deny_collectors": ["docker", "snmp"]})"))));
    LogLines logs("info");
    PermissionProbe probe(registry_capabilities(), host.options());
    // The fake host does have the docker socket, so the false comes from the policy alone.
    EXPECT_FALSE(probe.get("docker", true));
    EXPECT_FALSE(probe.get("snmp", true));
    EXPECT_TRUE(probe.get("cpu"));
    EXPECT_EQ(probe.get_reasons(), Json({{"docker", "disabled by local policy"}, {"snmp", "disabled by local policy"}}));
    // No hint on how to grant what the operator denied.
    EXPECT_THAT(logs.at("INFO"), ElementsAre("Capability 'docker' unavailable (disabled by local policy)",
                                             "Capability 'snmp' unavailable (disabled by local policy)"));
    // The bracket that normally holds the hint, "requires docker group", shows the policy's reason
    // instead.
    EXPECT_THAT(probe.banner_text(), HasSubstr("    [-] Docker (disabled by local policy)\n"));

    // A policy that only allows the core groups; lifting it brings the rest back.
    set_local_policy(std::make_shared<LocalPolicy>(
        LocalPolicy::from_json(Json::parse(R"({"allow_collectors": ["cpu", "memory"]})"))));
    // A new policy takes effect on the map with the next probe, hence a forced one after each
    // change.
    probe.force_refresh();
    // An allow list denies whatever it does not name, so 2 of the 21 capabilities remain.
    EXPECT_THAT(probe.get_available(), ElementsAre("cpu", "memory"));
    set_local_policy(nullptr);
    probe.force_refresh();
    EXPECT_THAT(probe.get_available(), ElementsAreArray(LINUX_NAMES));
    // The policy reasons disappear with the policy, as they do after any successful check.
    EXPECT_EQ(probe.get_reasons(), Json::object());
}

TEST_F(ProbeTest, ReprobesWhenThreeHundredSecondsHavePassed) {
    test::ManualClock clock(5000);
    ProbeOptions o = host.options();
    // The probe is given a pointer, so the clock has to outlive it. Being declared first, it is
    // destroyed last.
    o.clock = &clock;
    PermissionProbe probe(registry_capabilities(), o);
    // Opens the same library the probe loads, to reach the fake's own call counter. An increase of
    // that counter shows that the checks really ran.
    auto fake = nvml::Library::open(host.fake_nvml());
    auto inits = reinterpret_cast<int (*)()>(fake->symbol("fake_nvml_init_calls"));
    ASSERT_NE(inits, nullptr);
    // A baseline is needed because the probe's construction, and earlier tests in the same
    // process, may already have raised the counter.
    int start = inits();
    EXPECT_EQ(probe.last_probe_time(), 5000);

    LogLines logs;
    // At 5299 the last probe is 299 seconds old, one short of the interval, so nothing happens.
    clock.advance(299);
    EXPECT_FALSE(probe.refresh_if_needed());
    EXPECT_EQ(inits(), start);  // no check ran
    EXPECT_THAT(logs.lines(), IsEmpty());

    // At 5300 exactly 300 seconds have passed. The limit is inclusive, so this call probes.
    clock.advance(1);
    EXPECT_TRUE(probe.refresh_if_needed());
    // One full probe initialises NVML once, which is what makes the counter a count of probes.
    EXPECT_EQ(inits(), start + 1);
    EXPECT_THAT(logs.at("DEBUG"), Contains("Re-probing capabilities..."));
    EXPECT_EQ(probe.last_probe_time(), 5300);

    // A forced probe runs at once and restarts the interval.
    clock.advance(1);
    probe.force_refresh();
    EXPECT_EQ(inits(), start + 2);
    // The forced probe ran at 5301 and the clock now shows 5600. That is 300 seconds after the
    // periodic probe but 299 after the forced one, so a false here shows that the interval was
    // restarted.
    clock.advance(299);
    EXPECT_FALSE(probe.refresh_if_needed());
    // 5601 is 300 seconds after the forced probe.
    clock.advance(1);
    EXPECT_TRUE(probe.refresh_if_needed());
}

TEST_F(ProbeTest, ReasonsMapFollowsEachCheck) {
    PermissionProbe probe(registry_capabilities(), host.options());
    // Builds a check that fails, optionally leaving a reason first, which is how a check tells the
    // probe why it returned false.
    auto fails_with = [&](std::optional<std::string> reason) {
        // The reason is captured by value because the returned check runs after this call's
        // parameter is gone.
        return [&probe, reason] {
            if (reason) probe.set_reason(*reason);
            return false;
        };
    };
    EXPECT_FALSE(probe.probe("docker", fails_with("first")));
    EXPECT_EQ(probe.get_reasons()["docker"], "first");
    // A newer reason replaces the older one for the same capability.
    EXPECT_FALSE(probe.probe("docker", fails_with("second")));
    EXPECT_EQ(probe.get_reasons()["docker"], "second");
    // No reason, or an empty one: the older entry stays.
    EXPECT_FALSE(probe.probe("docker", fails_with(std::nullopt)));
    EXPECT_FALSE(probe.probe("docker", fails_with("")));
    EXPECT_EQ(probe.get_reasons()["docker"], "second");
    // A reason left by an earlier check does not leak into the next one.
    EXPECT_FALSE(probe.probe("qemu", fails_with(std::nullopt)));
    EXPECT_FALSE(probe.get_reasons().contains("qemu"));
    // Success erases the stored reason, even though the failures before it had kept "second"
    // alive.
    EXPECT_TRUE(probe.probe("docker", [] { return true; }));
    EXPECT_FALSE(probe.get_reasons().contains("docker"));
    // A check that throws counts as false with its message.
    EXPECT_FALSE(probe.probe("zfs", [] () -> bool { throw std::runtime_error("boom"); }));
    // The exception does not leave probe(); its what() text becomes the reason as if the check had
    // set it.
    EXPECT_EQ(probe.get_reasons()["zfs"], "boom");
}

TEST_F(ProbeTest, UnavailableTextCarriesHintAndReason) {
    PermissionProbe probe(registry_capabilities(), host.options());
    // Only the pointer is captured, which suffices because each caller passes a string literal.
    auto fails_with = [&probe](const char* reason) {
        return [&probe, reason] {
            probe.set_reason(reason);
            return false;
        };
    };
    probe.probe("smart_storage", fails_with("smartctl not found in PATH"));
    probe.probe("ports", fails_with("/proc/net/tcp is not readable"));
    // On this full host zfs passed the first probe and has no older reason, so an empty one leaves
    // it without any entry.
    probe.probe("zfs", fails_with(""));
    // The second argument is inserted as given after the quoted name. This is the complete form,
    // with a hint and a reason.
    EXPECT_EQ(probe.format_unavailable("smart_storage", "unavailable"),
              "Capability 'smart_storage' unavailable: requires sudo smartctl (smartctl not found in PATH)");
    // The ports row has no hint, so the colon is dropped as well.
    EXPECT_EQ(probe.format_unavailable("ports", "is now UNAVAILABLE"),
              "Capability 'ports' is now UNAVAILABLE (/proc/net/tcp is not readable)");
    // A hint without a reason gives no empty brackets.
    EXPECT_EQ(probe.format_unavailable("zfs", "unavailable"), "Capability 'zfs' unavailable: requires zfs permissions");
    // With neither hint nor reason the text ends after the state. The method formats the name
    // without checking that it is really missing.
    EXPECT_EQ(probe.format_unavailable("cpu", "unavailable"), "Capability 'cpu' unavailable");
}

TEST_F(ProbeTest, GetFallsBackToTheDefault) {
    ::unlink(rootp("/proc/meminfo").c_str());
    PermissionProbe probe(registry_capabilities(), host.options());
    EXPECT_TRUE(probe.get("cpu"));
    // The map holds memory as false, so the default of true is ignored.
    EXPECT_FALSE(probe.get("memory", true));
    // disk_health belongs to the Windows table and is absent from this map, so the answer is the
    // default, which is false when the caller gives none.
    EXPECT_FALSE(probe.get("disk_health"));
    EXPECT_TRUE(probe.get("disk_health", true));
}

TEST(DisplayName, TitleCasesEachRunOfLetters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cpu", "Cpu"},
        {"load_average", "Load Average"},
        {"io", "Io"},
        {"file_handles", "File Handles"},
        {"nvidia_gpu", "Nvidia Gpu"},
        {"smart_storage", "Smart Storage"},
        {"fail2ban", "Fail2Ban"},
        {"disk_health", "Disk Health"},
        {"software_inventory", "Software Inventory"},
        {"zfs", "Zfs"},
        {"x2y3z", "X2Y3Z"},
        {"ALL_CAPS", "All Caps"},
    };
    // A digit or an underscore ends a run, and the next letter starts a new capital: "fail2ban"
    // becomes "Fail2Ban". Underscores turn into spaces and the rest of a run is lowercased, so
    // "ALL_CAPS" becomes "All Caps".
    for (const auto& [cap, shown] : cases) EXPECT_EQ(display_name(cap), shown) << cap;
}

// --- Windows -----------------------------------------------------------------------

class WindowsProbeTest : public ProbeTest {
protected:
    // Passed to the probe by address. As a fixture member it outlives the probes built in the test
    // bodies.
    FakeWindowsFacilities win;
    // Keeps the fake host's settings, the NVML library among them, and changes only the system and
    // the facilities. The Windows table can thus be tested on Linux.
    ProbeOptions options() {
        ProbeOptions o = host.options();
        o.system = Systems::windows;
        o.windows = &win;
        return o;
    }
};

TEST_F(WindowsProbeTest, TableHasConstantCoreRowsAndChecksTheRest) {
    LogLines logs("info");
    PermissionProbe probe(registry_capabilities(), options());
    EXPECT_TRUE(probe.windows_family());
    EXPECT_THAT(keys(probe.get_all()), ElementsAreArray(WINDOWS_NAMES));
    EXPECT_THAT(probe.get_unavailable(), IsEmpty());
    EXPECT_THAT(logs.lines(), IsEmpty());
    // The row is left out of the Windows map altogether, not present with the value false.
    EXPECT_FALSE(probe.get_all().contains("load_average"));
    // One query for temperatures and one for fans, both from construction. Reading the maps
    // afterwards queries nothing again.
    EXPECT_EQ(win.sensor_calls, 2);
    // Inventory exists only for this table. Sections without rows are omitted, so the summary
    // follows it directly with no Networking heading.
    EXPECT_THAT(probe.banner_text(), HasSubstr("  Storage:\n    [+] Disk Health\n\n  Inventory:\n"
                                               "    [+] Software Inventory\n\n  [+] Full monitoring"));
}

TEST_F(WindowsProbeTest, EachFacilityFailureHasItsReason) {
    using S = platform::SensorQuery::Status;
    win.sensors["temperatures"] = {S::unsupported, "no temperature support in this build", 0};
    // The query succeeds but finds zero sensors, which still counts as unavailable and has a
    // reason of its own.
    win.sensors["fans"] = {S::ok, "", 0};
    win.wmi_present = false;
    win.wmi_error = "wmi client library not found";
    win.unreadable_keys[platform::UNINSTALL_KEY] = "EACCES: Access is denied";
    ::setenv("FAKE_NVML_MODE", "none", 1);
    LogLines logs("info");
    PermissionProbe probe(registry_capabilities(), options());

    EXPECT_EQ(probe.get_reasons(),
              Json({{"temperatures", "sensors_temperatures unavailable: no temperature support in this build"},
                    {"fans", "sensors_fans reported no sensors"},
                    {"nvidia_gpu", "0 GPUs detected"},
                    {"disk_health", "WMI client not installed: wmi client library not found"},
                    {"software_inventory", "Uninstall registry key unreadable: EACCES: Access is denied"}}));
    // The eight constant rows are never logged.
    auto info = logs.at("INFO");
    // Five lines for the five checked rows, all of which were made to fail above.
    ASSERT_EQ(info.size(), 5u);
    EXPECT_EQ(info[0], "Capability 'temperatures' unavailable: no accessible sensors "
                       "(sensors_temperatures unavailable: no temperature support in this build)");
    // The last line matches the last row of the table, so this index also confirms that the order
    // is kept.
    EXPECT_EQ(info[4], "Capability 'software_inventory' unavailable: requires Uninstall registry key access "
                       "(Uninstall registry key unreadable: EACCES: Access is denied)");
    EXPECT_THAT(probe.banner_text(), HasSubstr("  [!] Some features unavailable. See: "));

    // A failing query, one that throws, and no registry at all.
    win.sensors["fans"] = {S::failed, "EIO: Input/output error", 0};
    win.registry_present = false;
    win.registry_error = "no winreg module";
    // Both capabilities were missing before and stay missing, yet their reasons are replaced by
    // those of the latest check.
    probe.force_refresh();
    EXPECT_EQ(probe.get_reasons()["fans"], "sensors_fans call failed: EIO: Input/output error");
    EXPECT_EQ(probe.get_reasons()["software_inventory"], "registry access unavailable: no winreg module");
    // The exception takes precedence over the unsupported status still set for temperatures, and
    // its text gets the same "call failed" prefix as a failed status.
    win.sensor_exception = "sensor driver crashed";
    probe.force_refresh();
    EXPECT_EQ(probe.get_reasons()["temperatures"], "sensors_temperatures call failed: sensor driver crashed");
}

TEST_F(WindowsProbeTest, PlatformWithoutWindowsFacilitiesReportsThemMissing) {
    ProbeOptions o = options();
    o.windows = nullptr;  // this build's own facilities
    PermissionProbe probe(registry_capabilities(), o);
    // nvidia_gpu is not in the list: it is checked through the NVML library, which the fake host
    // still supplies.
    EXPECT_THAT(probe.get_unavailable(), ElementsAre("temperatures", "fans", "disk_health", "software_inventory"));
    Json reasons = probe.get_reasons();
    // Only the start is compared, because the rest of each text comes from the build's own
    // facilities.
    EXPECT_THAT(reasons["temperatures"].get<std::string>(), StartsWith("sensors_temperatures unavailable: "));
    EXPECT_THAT(reasons["disk_health"].get<std::string>(), StartsWith("WMI client not installed: "));
    EXPECT_THAT(reasons["software_inventory"].get<std::string>(), StartsWith("registry access unavailable: "));
}

// --- the process's probe ----------------------------------------------------------

TEST(ProcessProbe, ProbesThisHostOnceAndPrintsItsBanner) {
    // This probe looks at the real machine, so the test cannot expect particular values and checks
    // only what has to hold on any host.
    PermissionProbe& probe = get_permissions();
    // Both calls return the same object, so the results are shared by the whole process.
    EXPECT_EQ(&probe, &get_permissions());
    Json all = probe.get_all();
    EXPECT_THAT(keys(all), ElementsAreArray(is_windows() ? WINDOWS_NAMES : LINUX_NAMES));
    // Every missing capability says why.
    Json reasons = probe.get_reasons();
    for (const auto& cap : probe.get_unavailable()) {
        // Fatal if the entry is absent, since the next line reads it as a string.
        ASSERT_TRUE(reasons.contains(cap)) << cap;
        EXPECT_FALSE(reasons[cap].get<std::string>().empty()) << cap;
    }
    ::testing::internal::CaptureStdout();
    print_capabilities_banner();
    std::string printed = ::testing::internal::GetCapturedStdout();
    // The printed banner is exactly banner_text(), with nothing added around it.
    EXPECT_EQ(printed, probe.banner_text());
    EXPECT_THAT(printed, StartsWith("\n" + std::string(60, '=') + "\n  Quorvanta Agent - Capabilities Detection\n"));
}

}  // namespace
}  // namespace qv::test
