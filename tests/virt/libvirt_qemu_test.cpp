// needs: linux libvirt sh fork
// The libvirt collector against libvirt's own test driver (no daemon), with
// every figure checked against what virsh reports for the same domains; the
// domain readers of src/virt/libvirt/. A program of builds with libvirt.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/collectors.h"
#include "core/deadline.h"
#include "core/env.h"
#include "core/event.h"
#include "core/fs.h"
#include "core/options.h"
#include "core/subprocess_utils.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "virt/libvirt/domain_uptime.h"
#include "virt/libvirt/domain_xml.h"
#include "virt/libvirt/libvirt_api.h"
#include "virt/qemu.h"

namespace qv::virt {
namespace {

const std::string NODE_URI = "test://" + test::fixture_path("virt/node.xml");

std::string virsh(const std::string& uri, std::vector<std::string> args) {
    std::vector<std::string> cmd = {"virsh", "-c", uri};
    cmd.insert(cmd.end(), args.begin(), args.end());
    RunOptions options;
    options.timeout = 20;
    auto r = run_command(cmd, options);
    // A failing virsh is recorded but does not end the test: the caller goes on with whatever
    // output came, and its own lookups then fail as well.
    EXPECT_TRUE(r.ok()) << r.error << r.err;
    return r.out;
}

// "key value" lines (domblkstat, domifstat, dommemstat: the key is the last
// word before the value) and "Key: value" lines (nodeinfo, dominfo).
std::map<std::string, std::string> virsh_fields(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A colon decides the form of the line. "Memory size:  3145728 KiB" gives the key "Memory
        // size" and the value "3145728 KiB", with the padding after the colon skipped and the unit
        // kept.
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            auto v = line.find_first_not_of(' ', colon + 1);
            out[line.substr(0, colon)] = v == std::string::npos ? "" : line.substr(v);
            continue;
        }
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        // Taking the last two words lets one rule serve lines with and without a device in front:
        // "vda rd_bytes 100" and "rd_bytes 100" both store 100 under rd_bytes. Lines of fewer than
        // two words are passed over.
        if (w.size() >= 2) out[w[w.size() - 2]] = w.back();
    }
    return out;
}

// stoull stops at the first character that is not a digit, so "3145728 KiB" gives 3145728. An
// empty string, which is what looking up an absent field yields, throws and fails the test.
unsigned long long num(const std::string& s) { return std::stoull(s); }

// The test driver needs a libvirt build; the comparisons need virsh.
#define REQUIRE_TEST_DRIVER()                                                                  \
    do {                                                                                       \
        if (!libvirt_available()) GTEST_SKIP() << "this build has no libvirt";                 \
        if (find_program("virsh", get_env("PATH").value_or("/usr/bin:/bin")).empty())          \
            GTEST_SKIP() << "virsh (libvirt-clients) is not installed";                        \
    } while (0)

// "24.386308517 seconds" (cpu-stats) in nanoseconds, without rounding.
unsigned long long seconds_to_ns(const std::string& s) {
    // The text must hold a dot. The digits on each side are read as integers, since a double could
    // lose the last nanoseconds: "24.386308517" gives 24 * 1000000000 + 386308517. A short
    // fraction is filled with zeros on the right, so "1.5" gives 1500000000.
    auto dot = s.find('.');
    std::string frac = s.substr(dot + 1, 9);
    frac.append(9 - frac.size(), '0');
    return std::stoull(s.substr(0, dot)) * 1000000000ULL + std::stoull(frac);
}

// Records of one domain (or of the host when `vm` is empty), keyed by name
// plus the extra label.
std::map<std::string, Json> by_key(const Json& records, const std::string& vm) {
    // Keys look like "vm_disk_read_bytes_total|vda". A second record with the same key replaces
    // the first, so this map cannot show duplicates or order; names_of() keeps both.
    std::map<std::string, Json> out;
    for (const auto& r : records) {
        const Json& l = r["labels"];
        std::string name = l.contains("vm_name") ? l["vm_name"].get<std::string>() : "";
        if (name != vm) continue;
        std::string key = r["name"].get<std::string>();
        for (const char* extra : {"vcpu", "device"})
            if (l.contains(extra)) key += "|" + l[extra].get<std::string>();
        out[key] = r["value"];
    }
    return out;
}

// The names stay in the order of the records, repeated ones included, so that a whole sequence can
// be compared.
std::vector<std::string> names_of(const Json& records, const std::string& vm) {
    std::vector<std::string> out;
    for (const auto& r : records)
        if (r["labels"].value("vm_name", "") == vm) out.push_back(r["name"]);
    return out;
}

TEST(QemuTestDriver, DefaultHostMatchesVirsh) {
    REQUIRE_TEST_DRIVER();
    const std::string uri = "test:///default";
    auto node = virsh_fields(virsh(uri, {"nodeinfo"}));
    auto info = virsh_fields(virsh(uri, {"dominfo", "test"}));
    auto mem = virsh_fields(virsh(uri, {"dommemstat", "test"}));
    std::string max_vcpus = virsh(uri, {"vcpucount", "test", "--maximum", "--live"});
    // The CPU times are compared for equality below, so one reading is enough here. The block and
    // interface counters move on between calls and are read on both sides of the collection.
    std::string cpu_stats = virsh(uri, {"cpu-stats", "test"});
    auto blk_before = virsh_fields(virsh(uri, {"domblkstat", "test", "vda"}));
    auto net_before = virsh_fields(virsh(uri, {"domifstat", "test", "testnet0"}));

    test::LogLines logs;
    start_log_capture();
    Json records = qemu_metrics({uri});
    auto errors = stop_log_capture();
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();

    auto blk_after = virsh_fields(virsh(uri, {"domblkstat", "test", "vda"}));
    auto net_after = virsh_fields(virsh(uri, {"domifstat", "test", "testnet0"}));

    // Every record has the three keys in wire order.
    for (const auto& r : records) {
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r.begin().key(), "name");
        EXPECT_TRUE(r["value"].is_number_integer()) << r.dump();
    }
    auto host = by_key(records, "");
    EXPECT_EQ(host["hypervisor_vcpus_total"], num(node["CPU(s)"]));
    // Dividing first drops any part of a MiB before the change to bytes: 3145728 KiB gives 3072
    // MiB and then 3221225472 bytes. Multiplying by 1024 alone would keep the remainder and differ
    // from the collector on other sizes.
    EXPECT_EQ(host["hypervisor_memory_bytes"], num(node["Memory size"]) / 1024 * 1048576);
    EXPECT_EQ(host["hypervisor_domains_total"], 1);
    EXPECT_EQ(host["hypervisor_domains_running"], 1);
    EXPECT_EQ(records[0]["labels"], Json({{"hypervisor", "kvm"}}));

    // Per-CPU statistics exist on this driver: one record per CPU that virsh
    // lists, and the total is their sum.
    auto vm = by_key(records, "test");
    unsigned long long sum = 0;
    std::istringstream in(cpu_stats);
    int cpus = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("CPU", 0) == 0 && line != "Total:") {
            // The three letters in front and the colon at the end are dropped: "CPU0:" has 5
            // characters, so one is taken from position 3, and "CPU12:" gives "12".
            std::string cpu = line.substr(3, line.size() - 4);
            // "\tcpu_time            24.386308517 seconds"
            std::getline(in, line);
            std::istringstream words(line);
            std::string key, seconds;
            words >> key >> seconds;
            ASSERT_EQ(key, "cpu_time") << line;
            auto ns = seconds_to_ns(seconds);
            // A record that is not there makes operator[] insert a null value, which equals no
            // number, so a missing CPU fails here too.
            EXPECT_EQ(vm["vm_vcpu_time_nanoseconds_total|" + cpu], ns) << cpu;
            sum += ns;
            ++cpus;
        }
    }
    // Without this check, output of another shape would leave the loop with nothing compared and a
    // sum of 0.
    ASSERT_GT(cpus, 0);
    EXPECT_EQ(vm["vm_cpu_time_nanoseconds_total"], sum);
    EXPECT_EQ(vm["vm_vcpu_count"], std::stoi(max_vcpus));
    EXPECT_EQ(vm["vm_vm_state_code"], 1);
    EXPECT_EQ(vm["vm_vm_uptime_seconds_total"], 0);  // not a QEMU process

    for (const auto& [metric, stat] : std::map<std::string, std::string>{{"vm_memory_assigned_bytes", "actual"},
                                                                           {"vm_memory_balloon_bytes", "usable"},
                                                                           {"vm_memory_rss_bytes", "rss"},
                                                                           {"vm_memory_available_bytes", "available"},
                                                                           {"vm_memory_swap_in_bytes", "swap_in"},
                                                                           {"vm_memory_swap_out_bytes", "swap_out"}}) {
        // virsh gives these figures in KiB and the records are in bytes. A figure that is absent
        // or 0 must lead to no record at all, not to a record of 0.
        unsigned long long kib = mem.count(stat) ? num(mem[stat]) : 0;
        if (kib == 0)
            EXPECT_FALSE(vm.count(metric)) << metric;
        else
            EXPECT_EQ(vm[metric], kib * 1024) << metric;
    }

    // The test driver's counters grow with time: each lies between the two
    // virsh readings around the collection.
    auto between = [&](const std::string& key, const std::string& field, std::map<std::string, std::string>& before,
                       std::map<std::string, std::string>& after) {
        // ASSERT_TRUE leaves only this lambda, so the remaining counters are still checked. It
        // also keeps get() below from being called on the null that operator[] would insert for a
        // missing key.
        ASSERT_TRUE(vm.count(key)) << key;
        auto v = vm[key].get<long long>();
        EXPECT_GE(v, std::stoll(before[field])) << key;
        EXPECT_LE(v, std::stoll(after[field])) << key;
    };
    between("vm_disk_read_bytes_total|vda", "rd_bytes", blk_before, blk_after);
    between("vm_disk_write_bytes_total|vda", "wr_bytes", blk_before, blk_after);
    between("vm_disk_read_operations_total|vda", "rd_req", blk_before, blk_after);
    between("vm_disk_write_operations_total|vda", "wr_req", blk_before, blk_after);
    // The order of the rows counts: the expected sequence further down is built from this same
    // table.
    const std::pair<const char*, const char*> net[] = {
        {"receive_bytes", "rx_bytes"}, {"transmit_bytes", "tx_bytes"}, {"receive_packets", "rx_packets"},
        {"transmit_packets", "tx_packets"}, {"receive_drops", "rx_drop"}, {"transmit_drops", "tx_drop"},
        {"receive_errors", "rx_errs"}, {"transmit_errors", "tx_errs"}};
    for (const auto& [metric, field] : net)
        between(std::string("vm_network_") + metric + "_total|testnet0", field, net_before, net_after);

    // The whole sequence for the domain, in the collector's order: no time
    // or flush records, as the driver's plain block statistics have none.
    std::vector<std::string> expected = {"vm_vm_info", "vm_vm_state_code", "vm_vm_uptime_seconds_total"};
    for (int i = 0; i < cpus; ++i) expected.push_back("vm_vcpu_time_nanoseconds_total");
    expected.insert(expected.end(), {"vm_cpu_time_nanoseconds_total", "vm_vcpu_count"});
    // Which memory records exist depends on the figures the driver gives, so the sequence takes in
    // those found above, but their order is fixed.
    for (const char* m : {"vm_memory_assigned_bytes", "vm_memory_balloon_bytes", "vm_memory_rss_bytes",
                          "vm_memory_available_bytes", "vm_memory_swap_in_bytes", "vm_memory_swap_out_bytes"})
        if (vm.count(m)) expected.push_back(m);
    expected.insert(expected.end(), {"vm_disk_read_bytes_total", "vm_disk_write_bytes_total",
                                     "vm_disk_read_operations_total", "vm_disk_write_operations_total"});
    for (const auto& n : net) expected.push_back(std::string("vm_network_") + n.first + "_total");
    EXPECT_EQ(names_of(records, "test"), expected);

    // The four host records come first, so index 4 is the first record of the domain. Another host
    // record would move it.
    const Json& first = records[4]["labels"];
    EXPECT_EQ(first["vm_uuid"], info["UUID"]);
    EXPECT_EQ(first["vm_name"], "test");
    EXPECT_EQ(first["state"], "running");
}

TEST(QemuTestDriver, NodeFileWithPausedShutOffAndCdromDomains) {
    REQUIRE_TEST_DRIVER();
    test::LogLines logs;
    start_log_capture();
    // This calls the inner function because a configured URI that names a file is refused by
    // collect_metrics(), as QemuUri.ConfiguredFileIsNeverRead checks.
    Json records = detail::qemu_metrics_of({NODE_URI});
    auto errors = stop_log_capture();
    EXPECT_TRUE(errors.empty());

    auto host = by_key(records, "");
    EXPECT_EQ(host["hypervisor_vcpus_total"], 4);
    // 4194305 KiB is 4 GiB and one KiB: only whole MiB count.
    EXPECT_EQ(host["hypervisor_memory_bytes"], 4294967296LL);
    EXPECT_EQ(host["hypervisor_domains_total"], 3);
    EXPECT_EQ(host["hypervisor_domains_running"], 1);

    // Paused and shut-off domains give exactly their three records.
    for (const auto& [vm, state, code] : {std::tuple{"paused1", "paused", 3}, std::tuple{"db1", "shutoff", 5}}) {
        std::vector<Json> mine;
        for (const auto& r : records)
            if (r["labels"].value("vm_name", "") == vm) mine.push_back(r);
        // The count must hold before the elements are read by index, so this one ends the test on
        // failure.
        ASSERT_EQ(mine.size(), 3u) << vm;
        EXPECT_EQ(mine[0]["name"], "vm_vm_info");
        EXPECT_EQ(mine[0]["labels"]["state"], state);
        EXPECT_EQ(mine[0]["value"], 1);
        // The codes are libvirt's virDomainState numbers: 1 is running, 3 paused and 5 shut off.
        EXPECT_EQ(mine[1]["value"], code);
        EXPECT_EQ(mine[2]["name"], "vm_vm_uptime_seconds_total");
        EXPECT_EQ(mine[2]["value"], 0);
    }

    // The running domain: both disks, the CD-ROM without medium included, as
    // virsh reports them; the interfaces under the names the driver gave them.
    auto web = by_key(records, "web1");
    for (const char* dev : {"vda", "sda"}) {
        auto blk = virsh_fields(virsh(NODE_URI, {"domblkstat", "web1", dev}));
        EXPECT_TRUE(web.count(std::string("vm_disk_read_bytes_total|") + dev)) << dev;
        // virsh reads the counter after the collection, so its figure can only be an upper bound
        // here.
        EXPECT_LE(web[std::string("vm_disk_read_bytes_total|") + dev].get<long long>(), std::stoll(blk["rd_bytes"]));
    }
    std::string xml = virsh(NODE_URI, {"dumpxml", "web1"});
    for (const auto& iface : parse_domain_devices(xml).interfaces)
        EXPECT_TRUE(web.count("vm_network_receive_bytes_total|" + iface)) << iface;
    // The loop above would pass without checking anything if the parser found no interface, so the
    // number is fixed as well.
    EXPECT_EQ(parse_domain_devices(xml).interfaces.size(), 2u);
    // This driver keeps no memory statistics for a domain of a node file.
    EXPECT_FALSE(web.count("vm_memory_rss_bytes"));
    EXPECT_TRUE(logs.contains("RSS metric unavailable. Available keys: "));
}

TEST(QemuUnreachable, ErrorLinesInTelemetryAndNothingOnStandardError) {
    if (!libvirt_available()) GTEST_SKIP() << "this build has no libvirt";
    const std::string uri = "qemu+unix:///system?socket=/run/libvirt/qv-test-no-daemon.sock";
    Json sample = Json::object(), telemetry = Json::object();
    // libvirt prints its errors to standard error by default, where they would bypass the agent's
    // log. The capture spans the whole collection to show that nothing gets there.
    testing::internal::CaptureStderr();
    collect_metrics({{"qemu", {{"uri", uri}}}}, sample, telemetry, Json::object());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    // A failed connection still yields an empty array. A call that fails on its options, further
    // down, yields null instead.
    EXPECT_EQ(sample["qemu"], Json::array());
    const Json& errors = telemetry["qemu"]["errors"];
    ASSERT_EQ(errors.size(), 2u) << telemetry.dump();
    // Only the start of the line is compared, since what follows is libvirt's own wording of the
    // cause.
    EXPECT_EQ(errors[0].get<std::string>().rfind("Cannot connect to libvirt at " + uri + ": ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1], "No libvirt connection available");

    // An option the collector does not know fails only this call.
    sample = Json::object();
    // telemetry is not reset and may still hold the lines of the first call, which is why the last
    // entry is examined below.
    collect_metrics({{"qemu", {{"url", uri}}}}, sample, telemetry, Json::object());
    EXPECT_TRUE(sample["qemu"].is_null());
    EXPECT_NE(telemetry["qemu"]["errors"].back().get<std::string>().find("'url'"), std::string::npos);
}

// Once the agent is ending, no connection is opened and no domain read.
TEST(QemuTestDriver, NothingIsReadOnceTheAgentIsEnding) {
    if (!libvirt_available()) GTEST_SKIP() << "this build has no libvirt";
    // The same URI gives records while the agent runs, so the empty result below can only come
    // from the event.
    ASSERT_FALSE(qemu_metrics({"test:///default"}).empty());
    test::LogLines logs;
    exit_event.set();
    start_log_capture();
    Json records = qemu_metrics({"test:///default"});
    auto errors = stop_log_capture();
    // exit_event is shared by every test of this program. Left set, it would make later
    // collections come back empty.
    exit_event.clear();
    EXPECT_EQ(records, Json::array());
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(logs.contains("Connected to"));
}

// A configured test-driver URI names a file: it is never opened, so neither
// its lines (which libvirt's parse error would quote) reach the log and the
// telemetry, nor does a FIFO block the open.
TEST(QemuUri, ConfiguredFileIsNeverRead) {
    if (!libvirt_available()) GTEST_SKIP() << "this build has no libvirt";
    test::TempDir dir;
    // The second line is shaped like a log record of its own, so quoting the file unescaped would
    // put a forged record in the log.
    dir.write("node.xml", "secret-line-1\n[ERROR][thread#1] FORGED: secret-line-2\n");
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Should the FIFO be opened after all, a writer ends the wait after two
    // seconds instead of the test hanging.
    Event done;
    // With O_NONBLOCK an open for writing fails at once if nobody has the FIFO open or is waiting
    // to read it, so this thread cannot hang itself. If a reader is waiting, the open releases it
    // and the close gives it end of file.
    std::thread unblock([&] {
        if (done.wait(2.0)) return;
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    });
    test::LogLines logs;
    for (const std::string& uri : {"test://" + dir.file("node.xml"), "test://" + fifo}) {
        SCOPED_TRACE(uri);
        Json sample = Json::object(), telemetry = Json::object();
        const auto begin = std::chrono::steady_clock::now();
        collect_metrics({{"qemu", {{"uri", uri}}}}, sample, telemetry, Json::object());
        // The limit is below the two seconds after which the thread frees a blocked open, so a
        // collection that waited on the FIFO exceeds it.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
        EXPECT_EQ(sample["qemu"], Json::array());
        const Json& errors = telemetry["qemu"]["errors"];
        ASSERT_EQ(errors.size(), 2u) << telemetry.dump();
        EXPECT_EQ(errors[0], "Cannot connect to libvirt at " + uri +
                                 ": the test driver reads the file its URI names; only test:///default is used");
        EXPECT_EQ(telemetry.dump().find("secret-line"), std::string::npos);
    }
    // The event must be set before the join, or the join would wait for the thread's two seconds
    // to run out.
    done.set();
    unblock.join();
    EXPECT_FALSE(logs.contains("secret-line")) << logs.all();
}

// libvirt's own error texts (here the socket path it could not reach, which
// holds a line break, an escape sequence and a carriage return) are logged
// and reported on one line, escaped.
TEST(QemuUnreachable, LibvirtMessagesStayOnOneEscapedLine) {
    if (!libvirt_available()) GTEST_SKIP() << "this build has no libvirt";
    // The control characters travel percent-encoded and become real ones when libvirt decodes the
    // URI: %0A is the line break, %1B the escape character and %0D the carriage return. The
    // brackets and spaces around them complete the shape of a log record.
    const std::string uri =
        "qemu+unix:///system?socket=/run/libvirt/boom%0A%5BERROR%5D%5Bthread%231%5D%20FORGED:%20x%1B%5B31m%0Dy";
    test::LogLines logs;
    Json sample = Json::object(), telemetry = Json::object();
    collect_metrics({{"qemu", {{"uri", uri}}}}, sample, telemetry, Json::object());
    const Json& errors = telemetry["qemu"]["errors"];
    ASSERT_EQ(errors.size(), 2u) << telemetry.dump();
    const std::string error = errors[0];
    // The doubled backslashes stand for one each, so the text looked for holds a visible backslash
    // and letter in place of each control character.
    EXPECT_NE(error.find("boom\\n[ERROR][thread#1] FORGED: x\\x1b[31m\\ry"), std::string::npos) << error;
    for (char c : error) EXPECT_FALSE(c == '\n' || c == '\r' || c == '\x1b') << error;
    ASSERT_FALSE(logs.lines().empty());
    for (const auto& line : logs.lines()) {
        // The first line break must be the last character, so there is exactly one. An empty line
        // would pass, as both sides are then npos, but the check for a leading bracket below stops
        // it.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
        EXPECT_NE(line.rfind("[", 0), std::string::npos) << line;
    }
    // Equal counts mean that the word occurs nowhere in the log outside the escaped form. The
    // check after it rules out that both are 0.
    EXPECT_EQ(logs.count("FORGED"), logs.count("[thread#1] FORGED: x\\x1b[31m\\ry"));
    EXPECT_GE(logs.count("FORGED"), 1u);
}

// ---------------------------------------------------------------------------
// Domain description

TEST(DomainDevices, CapturedDescriptions) {
    auto text = [](const std::string& f) { return test::read_fixture("virt/" + f); };
    auto plain = parse_domain_devices(text("dumpxml_test_default.xml"));
    EXPECT_EQ(plain.disks, std::vector<std::string>{"vda"});
    EXPECT_EQ(plain.interfaces, std::vector<std::string>{"testnet0"});
    EXPECT_EQ(plain.error, "");
    auto cdrom = parse_domain_devices(text("dumpxml_web1_cdrom.xml"));
    EXPECT_EQ(cdrom.disks, (std::vector<std::string>{"vda", "sda"}));
    EXPECT_EQ(cdrom.interfaces, (std::vector<std::string>{"testnet0", "testnet1"}));
}

TEST(DomainDevices, Table) {
    struct Case {
        const char* what;
        const char* xml;
        std::vector<std::string> disks, interfaces;
        bool error;
    };
    // In the third case what counts is the direct parent, not the depth: y1 sits under a devices
    // element inside another one and is taken, while x1 under domain, x2 under hostdev and x3
    // under bandwidth are passed over.
    const Case cases[] = {
        {"targets without dev or with an empty one are passed over",
         "<domain><devices><disk><target dev=''/></disk><disk><source/></disk><disk><target dev='vdb'/></disk>"
         "<interface type='network'/><interface><target dev=''/></interface><interface><target dev='vnet1'/>"
         "</interface></devices></domain>",
         {"vdb"},
         {"vnet1"},
         false},
        {"only the first target of a disk counts",
         "<domain><devices><disk><target dev='vda'/><target dev='vdz'/></disk></devices></domain>",
         {"vda"},
         {},
         false},
        {"disks and interfaces only directly under devices",
         "<domain><disk><target dev='x1'/></disk><devices><hostdev><disk><target dev='x2'/></disk></hostdev>"
         "<interface><bandwidth><target dev='x3'/></bandwidth></interface></devices>"
         "<other><devices><disk><target dev='y1'/></disk></devices></other></domain>",
         {"y1"},
         {},
         false},
        {"a broken description keeps what came before the fault",
         "<domain><devices><disk><target dev='vda'/></disk><interface><target dev='vnet0'/></interface><disk><tar",
         {"vda"},
         {"vnet0"},
         true},
        {"not XML at all", "no xml here", {}, {}, true},
    };
    for (const auto& c : cases) {
        auto d = parse_domain_devices(c.xml);
        EXPECT_EQ(d.disks, c.disks) << c.what;
        EXPECT_EQ(d.interfaces, c.interfaces) << c.what;
        // Only the presence of an error is compared, not its wording. The lists are checked in the
        // failing cases too, since what was read before the fault is kept.
        EXPECT_EQ(!d.error.empty(), c.error) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Uptime of a running domain

TEST(QemuUptime, RunDirectoryOnlyForTheLocalQemuDriver) {
    // The session driver's directory is built from this variable, while the system driver's is
    // fixed. URIs with a host name give an empty string, as the pid files of another machine are
    // not to be found here.
    setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    EXPECT_EQ(qemu_run_dir("qemu:///system"), "/run/libvirt/qemu");
    EXPECT_EQ(qemu_run_dir("qemu:///session"), "/run/user/1000/libvirt/qemu/run");
    EXPECT_EQ(qemu_run_dir("qemu+ssh://kvm1/system"), "");
    EXPECT_EQ(qemu_run_dir("qemu://kvm1/system"), "");
    EXPECT_EQ(qemu_run_dir("test:///default"), "");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(qemu_run_dir("qemu:///session"), "");
}

TEST(QemuUptime, StartTimeFromPidFileAndProcessTable) {
    test::TempDir dir;
    // Start times in the process table count clock ticks, so the fixture scales by this machine's
    // rate. At 100 ticks a second field 22 is 50000, which is 500 seconds after the boot time of
    // 1700000000 and gives the 1700000500 expected below.
    const long tck = sysconf(_SC_CLK_TCK);
    dir.write("proc/stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n");
    auto process = [&](int pid, const std::string& cmdline, const std::string& comm) {
        dir.write("proc/" + std::to_string(pid) + "/cmdline", cmdline);
        // Field 22 (start time) is 500 clock ticks after boot.
        dir.write("proc/" + std::to_string(pid) + "/stat",
                  std::to_string(pid) + " (" + comm + ") S 1 2 3 0 -1 4 5 6 7 8 9 10 11 12 20 0 4 0 " +
                      std::to_string(500 * tck) + " 100 200\n");
    };
    using namespace std::string_literals;
    // The s suffix keeps the NUL characters that separate arguments in a cmdline file. A plain
    // literal would end at the first one and lose the guest name.
    process(4242, "/usr/bin/qemu-system-x86_64\0-name\0guest=web1,debug-threads=on\0-S\0"s, "qemu-system-x86");
    // The process name holds a closing parenthesis and spaces, so the fields of stat can be
    // counted only from the last parenthesis. Counting from the first would take the wrong field
    // as the start time.
    process(4243, "/usr/bin/qemu-system-x86_64\0-name\0guest=web10\0"s, "qemu) (odd name");
    // QEMU writes a comma inside an option value as two, so this is the guest "a,b", whose pid
    // file carries the single comma.
    process(4244, "/usr/bin/qemu-system-x86_64\0-name\0guest=a,,b,debug-threads=on\0"s, "qemu");
    process(4245, "/usr/bin/qemu-system-x86_64\0-name\0guest=web2\0"s, "qemu) (odd name");
    dir.write("run/web1.pid", "4242\n");
    dir.write("run/web10.pid", "4243");
    dir.write("run/a,b.pid", "4244");
    dir.write("run/web2.pid", "4245");
    dir.write("run/stale.pid", "4242");  // pid reused by another domain's process
    dir.write("run/junk.pid", "42x");
    dir.write("run/gone.pid", "999999");

    const std::string run = dir.file("run"), proc = dir.file("proc");
    // "../run/web1" would lead to the existing web1.pid, so its refusal is due to the name and not
    // to a missing file. "stale" has a live pid, but the command line there names web1.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"web1", 1700000500.0}, {"web10", 1700000500.0}, {"a,b", 1700000500.0}, {"web2", 1700000500.0},
        {"web", std::nullopt},  {"stale", std::nullopt}, {"junk", std::nullopt}, {"gone", std::nullopt},
        {"none", std::nullopt}, {"../run/web1", std::nullopt}, {"", std::nullopt}};
    for (const auto& [name, want] : cases) EXPECT_EQ(qemu_process_start_time(run, name, proc), want) << name;
    // The empty directory is what qemu_run_dir() returns for other drivers, and it must give no
    // start time even for a known name.
    EXPECT_EQ(qemu_process_start_time("", "web1", proc), std::nullopt);
}

TEST(QemuUptime, RealProcessStartTime) {
    // A live process whose command line carries a guest name, as a QEMU
    // started by libvirt does. It waits on a pipe with a shell built-in, so
    // it leaves no grandchild behind and ends by itself with this program.
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(wake[0], 0);
        close(wake[0]);
        // The child has to close its copy of the write end. Holding it, the child would keep its
        // own pipe open and not see end of file when the test program goes away.
        close(wake[1]);
        // The arguments after the script become $0 and the positional parameters. The shell makes
        // no use of them, but they appear in the command line that is searched for the guest name.
        execl("/bin/sh", "sh", "-c", "read x", "sh", "-name", "guest=live1,debug-threads=on", (char*)nullptr);
        _exit(127);
    }
    close(wake[0]);
    test::TempDir dir;
    dir.write("live1.pid", std::to_string(pid));
    std::optional<double> started;
    // Until the exec has happened the child still shows this program's command line, so the first
    // tries may find no guest name. A hundred tries 10 ms apart allow about a second.
    for (int i = 0; i < 100 && !started; ++i) {
        started = qemu_process_start_time(dir.path(), "live1");
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child is ended and reaped before anything is asserted, so a failing test leaves no
    // process behind.
    kill(pid, SIGKILL);
    close(wake[1]);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(started);
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The margin covers the retries and the boot time, which the kernel gives in whole seconds.
    EXPECT_NEAR(*started, now, 5.0);
}

// The installed library (libvirt-dev brings it) gives every function the
// collector calls; it is loaded once, and every thread gets the one table.
TEST(LibvirtApi, InstalledLibraryLoadsOnceForEveryThread) {
    detail::LoadedLibvirt loaded = detail::load_libvirt(LIBVIRT_SONAME);
    ASSERT_NE(loaded.api, nullptr) << loaded.error;
    EXPECT_EQ(loaded.error, "");
    std::vector<const LibvirtApi*> seen(4, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes its own element of a vector that is already at full size, so no lock is
    // needed. The index is captured by value because the loop changes it while the threads start.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = libvirt_api(); });
    for (auto& t : threads) t.join();
    // Four null pointers would also be equal to each other, so the first is checked before the
    // comparison.
    ASSERT_NE(seen[0], nullptr);
    for (const LibvirtApi* api : seen) EXPECT_EQ(api, seen[0]);
    EXPECT_EQ(&libvirt(), seen[0]);
    EXPECT_TRUE(libvirt_available());
}

}  // namespace
}  // namespace qv::virt
