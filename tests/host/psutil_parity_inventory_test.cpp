// needs: linux psutil fork
// The process, interface, partition and port collectors against psutil on
// this machine, read side by side: the same records, field names and order,
// and values equal up to the drift of a live system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/subprocess_utils.h"
#include "host/network.h"
#include "host/linux/partitions.h"
#include "host/ports.h"
#include "host/linux/processes.h"
#include "inventory_support.h"
#include "support/manual_clock.h"

namespace qv {
namespace {

// Each test brackets one psutil run between two readings of our own collectors: the fixture opens
// its sockets, then collects, runs the psutil script and collects again. Counters and CPU times
// must lie between the two readings, while sets such as ports and pids are held against their
// intersection and their union. Values that may move either way, such as disk usage, get a fixed
// tolerance instead. The order of the three steps is what makes the bounds valid.
const char* PSUTIL_PYTHON = "/usr/bin/python3";

// Starts from default options and sets only the time limit, in seconds.
RunOptions timeout(double seconds) {
    RunOptions o;
    o.timeout = seconds;
    return o;
}

// psutil's snapshot, or null when psutil is not installed.
Json psutil_snapshot() {
    if (::access(PSUTIL_PYTHON, X_OK) != 0) return nullptr;
    auto check = run_command({PSUTIL_PYTHON, "-c", "import psutil"}, timeout(30.0));
    if (!check.ok()) return nullptr;
    auto r = run_command({PSUTIL_PYTHON, QV_SOURCE_DIR "/tests/fixtures/host/inventory/psutil_snapshot.py"}, timeout(60.0));
    EXPECT_TRUE(r.ok()) << r.error << r.err;
    if (!r.ok()) return nullptr;
    auto j = Json::parse(r.out);
    j["self_pid"] = nullptr;
    return j;
}

// Loopback sockets of every kind on ports outside the ephemeral range, so the
// port comparison has something to compare.
class LoopbackSockets {
public:
    // The first port depends on the pid, so test processes running together tend to start apart:
    // pid 12345 gives 20000 + 2345 = 22345, then 22352, 22359 and so on below 32000. One number
    // serves all four sockets because TCP and UDP, and the two loopback addresses, do not collide.
    // A partial set is closed before the next try, so the loop ends with four descriptors or none.
    LoopbackSockets() {
        for (int port = 20000 + (::getpid() % 5000); fds_.size() < 4 && port < 32000; port += 7) {
            close_all();
            bool ok = open(AF_INET, SOCK_STREAM, "127.0.0.1", port) && open(AF_INET6, SOCK_STREAM, "::1", port) &&
                      open(AF_INET, SOCK_DGRAM, "127.0.0.1", port) && open(AF_INET6, SOCK_DGRAM, "::1", port);
            if (!ok) close_all();
        }
    }
    ~LoopbackSockets() { close_all(); }
    bool ready() const { return fds_.size() == 4; }

private:
    // A descriptor is stored only on success; close_all() then owns it. The caller's && chain
    // stops at the first failure.
    bool open(int family, int type, const char* addr, int port) {
        int fd = qv::test::bind_socket(family, type, addr, port, 4);
        if (fd < 0) return false;
        fds_.push_back(fd);
        return true;
    }
    void close_all() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }
    std::vector<int> fds_;
};

class PsutilParity : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running. The sockets are a member, so they are
    // open before the first reading and stay open past the last one.
    void SetUp() override {
        ASSERT_TRUE(sockets_.ready());
        before_ = collect();
        snapshot_ = psutil_snapshot();
        after_ = collect();
        if (snapshot_.is_null()) GTEST_SKIP() << "psutil is not installed for " << PSUTIL_PYTHON;
    }

    // The user cache and the clock are shared by all calls, but the process table is new each
    // time. No call has an earlier cycle to compare with, so cpu_percent is not a measured value
    // here and the process test checks only that the key exists.
    static Json collect() {
        static UserNameCache users;
        static test::ManualClock clock;
        ProcessTable table(clock);
        return Json{{"network", network()},
                    {"partitions_metadata", partitions_metadata()},
                    {"partitions_usage", partitions_usage()},
                    {"ports", listening_ports()},
                    {"processes", table.collect("/proc", current_host_facts(), users)}};
    }

    LoopbackSockets sockets_;
    Json before_, snapshot_, after_;
};

TEST_F(PsutilParity, InterfacesAndTheirCounters) {
    std::vector<std::string> ours;
    // Each element is an object whose first key is the interface name. Comparing vectors also
    // checks the order.
    for (const auto& one : after_["network"]) ours.push_back(one.begin().key());
    EXPECT_EQ(ours, snapshot_["interfaces"].get<std::vector<std::string>>());
    for (size_t i = 0; i < after_["network"].size(); ++i) {
        const auto& name = after_["network"][i].begin().key();
        // The same index is used in both readings, which relies on the interface list staying the
        // same between them.
        const Json& lo = before_["network"][i][name];
        const Json& hi = after_["network"][i][name];
        const Json& theirs = snapshot_["net_io"][name];
        std::vector<std::string> our_keys, their_keys;
        for (auto it = hi.begin(); it != hi.end(); ++it) our_keys.push_back(it.key());
        for (auto it = theirs.begin(); it != theirs.end(); ++it) their_keys.push_back(it.key());
        EXPECT_EQ(our_keys, their_keys);
        for (const auto& k : our_keys) {
            // Counters only grow: psutil's reading lies between ours.
            EXPECT_LE(lo[k].get<uint64_t>(), theirs[k].get<uint64_t>()) << name << " " << k;
            EXPECT_GE(hi[k].get<uint64_t>(), theirs[k].get<uint64_t>()) << name << " " << k;
        }
    }
}

TEST_F(PsutilParity, PartitionsAndUsage) {
    EXPECT_EQ(after_["partitions_metadata"], snapshot_["partitions_metadata"]);
    const Json& ours = after_["partitions_usage"];
    const Json& theirs = snapshot_["partitions_usage"];
    std::vector<std::string> ok, tk;
    for (auto it = ours.begin(); it != ours.end(); ++it) ok.push_back(it.key());
    for (auto it = theirs.begin(); it != theirs.end(); ++it) tk.push_back(it.key());
    ASSERT_EQ(ok, tk);
    // 256 MiB in bytes, the allowance for files written or deleted between the readings. It equals
    // 0.5 % of a 50 GiB volume, so on smaller ones the percent check below is the tighter bound.
    const double drift = 256.0 * 1024 * 1024;
    for (const auto& mp : ok) {
        const Json& a = ours[mp];
        const Json& b = theirs[mp];
        std::vector<std::string> ak, bk;
        for (auto it = a.begin(); it != a.end(); ++it) ak.push_back(it.key());
        for (auto it = b.begin(); it != b.end(); ++it) bk.push_back(it.key());
        EXPECT_EQ(ak, bk);
        EXPECT_EQ(a["total"], b["total"]) << mp;
        EXPECT_NEAR(a["used"].get<double>(), b["used"].get<double>(), drift) << mp;
        EXPECT_NEAR(a["free"].get<double>(), b["free"].get<double>(), drift) << mp;
        EXPECT_NEAR(a["percent"].get<double>(), b["percent"].get<double>(), 0.5) << mp;
        // A whole number such as 50 would compare equal to 50.0, so the stored type is checked
        // separately.
        EXPECT_TRUE(a["percent"].is_number_float());
    }
}

// Turns each entry into one comparable string, for example "22345 tcp6 ::1". Our longer labels are
// mapped to psutil's short ones, with dual-stack sockets counted as tcp6; at() throws on a label
// that is not in the map.
std::multiset<std::string> port_set(const Json& ports, bool from_psutil) {
    static const std::map<std::string, std::string> key_of = {{"TCP (IPv4)", "tcp"},
                                                              {"TCP (IPv6)", "tcp6"},
                                                              {"TCP (Dual-Stack)", "tcp6"},
                                                              {"UDP (IPv4)", "udp"},
                                                              {"UDP (IPv6)", "udp6"}};
    std::multiset<std::string> out;
    for (const auto& e : ports) {
        std::string proto = from_psutil ? e[1].get<std::string>() : key_of.at(e[1].get<std::string>());
        out.insert(std::to_string(e[0].get<int>()) + " " + proto + " " + e[2].get<std::string>());
    }
    return out;
}

TEST_F(PsutilParity, ListeningPorts) {
    auto lo = port_set(before_["ports"], false);
    auto hi = port_set(after_["ports"], false);
    auto theirs = port_set(snapshot_["ports"], true);
    // The fixture's four sockets are open during every reading, so fewer entries would mean the
    // comparison below proves little.
    EXPECT_GE(theirs.size(), 4u);
    // Sockets present in both of our readings are in psutil's; psutil's are
    // in one of ours (other programs may open and close listeners meanwhile).
    for (const auto& p : lo)
        if (hi.count(p)) {
            EXPECT_TRUE(theirs.count(p)) << p;
        }
    for (const auto& p : theirs) EXPECT_TRUE(lo.count(p) || hi.count(p)) << p;
}

TEST_F(PsutilParity, ProcessesAndTheirRecords) {
    std::map<int, Json> lo, hi, theirs;
    for (const auto& p : before_["processes"]) lo[p["pid"].get<int>()] = p;
    for (const auto& p : after_["processes"]) hi[p["pid"].get<int>()] = p;
    for (const auto& p : snapshot_["processes"]) theirs[p["pid"].get<int>()] = p;
    ASSERT_FALSE(hi.empty());

    // Processes alive throughout are listed by psutil; those only psutil saw
    // have ended since (psutil's own interpreter among them).
    for (const auto& [pid, rec] : lo)
        if (hi.count(pid)) {
            EXPECT_TRUE(theirs.count(pid)) << pid << " " << rec.dump();
        }
    for (const auto& [pid, rec] : theirs) {
        if (lo.count(pid) || hi.count(pid)) continue;
        struct stat st {};
        // A pid found only by psutil must be gone from /proc by now; if its directory still
        // exists, both of our readings missed it.
        EXPECT_NE(::stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0) << "missed " << rec.dump();
    }

    const std::set<std::string> keys = {"pid",      "ppid",      "name",        "username", "memory_percent",
                                        "cpu_percent", "cpu_times", "num_threads", "status"};
    size_t compared = 0;
    std::vector<std::string> mismatches;
    for (const auto& [pid, ours] : hi) {
        std::set<std::string> k;
        for (auto it = ours.begin(); it != ours.end(); ++it) k.insert(it.key());
        EXPECT_EQ(k, keys);
        // Only pids present in all three readings can be bracketed; the key check above still
        // covers the others.
        if (!lo.count(pid) || !theirs.count(pid)) continue;
        const Json& a = lo[pid];
        const Json& t = theirs[pid];
        // A process may exec, change owner or start a thread meanwhile: compare
        // what stayed put across our two readings, and allow a stray change.
        for (const char* f : {"ppid", "name", "username", "num_threads"}) {
            // With 4 threads in both of our readings, a 5 from psutil is noted; if ours went from
            // 4 to 5, the field is skipped.
            if (a[f] == ours[f] && ours[f] != t[f]) mismatches.push_back(std::to_string(pid) + " " + f + ": " +
                                                                         ours[f].dump() + " vs " + t[f].dump());
        }
        // Guards the indexing below. A null value has size 0, so two unreadable records pass with
        // nothing to compare.
        ASSERT_EQ(ours["cpu_times"].size(), t["cpu_times"].size());
        for (size_t i = 0; i < ours["cpu_times"].size(); ++i) {
            // The small margin absorbs floating-point differences in the conversion to seconds.
            EXPECT_LE(a["cpu_times"][i].get<double>(), t["cpu_times"][i].get<double>() + 1e-9) << pid;
            EXPECT_GE(ours["cpu_times"][i].get<double>(), t["cpu_times"][i].get<double>() - 1e-9) << pid;
        }
        if (a["memory_percent"] == ours["memory_percent"]) {
            EXPECT_NEAR(ours["memory_percent"].get<double>(), t["memory_percent"].get<double>(), 0.05) << pid;
        }
        // A process leaves running, sleeping, idle (kernel threads) and
        // disk-sleep by itself at any moment: only a state it keeps (stopped,
        // zombie, ...) must be psutil's too.
        static const std::set<std::string> passing = {"running", "sleeping", "idle", "disk-sleep"};
        // A null status is not a passing state, so if ours is null in both readings, psutil's must
        // be null too.
        const bool passes = ours["status"].is_string() && passing.count(ours["status"].get<std::string>()) > 0;
        if (a["status"] == ours["status"] && !passes) {
            EXPECT_EQ(ours["status"], t["status"]) << pid;
        }
        ++compared;
    }
    // Keeps the test from passing with hardly anything compared: at least 11 processes must appear
    // in all three readings.
    EXPECT_GT(compared, 10u);
    EXPECT_LE(mismatches.size(), 2u) << ::testing::PrintToString(mismatches);
}

}  // namespace
}  // namespace qv
