// needs: linux openssl fork
// The Proxmox VE collector against an HTTPS server of the test's own that
// replays replies shaped like the API's, with a CA the test makes.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/collectors.h"
#include "core/options.h"
#include "support/log_capture.h"
#include "support/http_server.h"
#include "upload/peers.h"
#include "virt/proxmox.h"

namespace qv::virt {
namespace {

const std::string TOKEN_ID = "monitor@pve!agent";
// The tests search every captured log line for this string, so it has to be text that no ordinary
// message would contain by chance.
const std::string SECRET = "5f1c2a9e-7d3b-4c8e-9a61-0b2d4e6f8a10";
// The whole header value the collector must send: scheme, token id, an equals sign, then the
// secret. It is built from SECRET so that the two cannot drift apart.
const std::string AUTHORIZATION = "PVEAPIToken=monitor@pve!agent=" + SECRET;

// One TLS server for the whole program; each test installs the replies it
// serves, by request target ("/api2/json/..." with any query).
struct Server {
    // Member order matters here. The CA is written into dir, and peer takes its certificate and
    // key from ca, while its handler uses mutex and replies. Members are built top to bottom and
    // destroyed bottom to top, so peer starts last and goes first, and its handler never sees a
    // dead map.
    test::TempDir dir;
    test::TestCa ca = test::make_test_ca(dir.path(), {"localhost", "127.0.0.1"});
    std::mutex mutex;
    std::map<std::string, test::Reply> replies;
    // Port 0 lets the system pick a free port, which options() then reads back from peer.
    test::HttpServer peer{{"127.0.0.1", 0, ca.server_pem, ca.server_key},
                       [this](const test::RecordedRequest& r, int) {
                           // The handler can run while a test is inside serve(), so the lookup
                           // takes the same lock. The reply is returned by value, and that copy is
                           // made before the lock is released.
                           std::lock_guard<std::mutex> lock(mutex);
                           auto it = replies.find(r.path);
                           // A target nobody installed gets a 501, so an unexpected call shows up
                           // as a failed request and not as empty data.
                           return it == replies.end() ? test::Reply::text(R"({"data":null})", 501) : it->second;
                       }};
    // How many requests peer had recorded at the last serve(); requests() skips that many.
    std::size_t seen = 0;

    // Replaces the replies: path (under /api2/json) -> data, or a status.
    void serve(const std::map<std::string, Json>& data, const std::map<std::string, int>& failing = {}) {
        std::lock_guard<std::mutex> lock(mutex);
        // Clearing first keeps one test's replies from leaking into the next, because the server
        // outlives each test.
        replies.clear();
        // The API wraps its payload in a "data" member, so callers pass only the inner value and
        // the envelope is added here.
        for (const auto& [path, d] : data) replies["/api2/json" + path] = test::Reply::json({{"data", d}});
        // Failures are written after the data, so a path given in both maps answers with the
        // failing status.
        for (const auto& [path, status] : failing)
            replies["/api2/json" + path] = test::Reply::text(R"({"data":null})", status);
        seen = peer.count();
    }
    // The requests since the last serve().
    std::vector<test::RecordedRequest> requests() const {
        // peer keeps the requests of the whole program. With 12 recorded before serve() and 15
        // now, the result is the last 3.
        auto all = peer.requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()};
    }
    ProxmoxOptions options(bool verify = true) const {
        // The host is left at its default, localhost, which is one of the two names the test
        // certificate covers.
        ProxmoxOptions o;
        o.port = peer.port();
        o.token_id = TOKEN_ID;
        o.token_secret = SECRET;
        o.verify_ssl = verify;
        return o;
    }
};

// Built on first use and shared from then on. A test should call serve() before it collects, or it
// would run against the previous test's replies.
Server& server() {
    static Server s;
    return s;
}

const Json VERSION = {{"release", "8.1"}, {"repoid", "fde7e4c4"}, {"version", "8.1.4"}};

// A single host that is not in a cluster.
std::map<std::string, Json> single_host() {
    // Four cases: a full record; one without a name, which becomes "vm-101"; one whose name is an
    // explicit null, which stays null; and one without a vmid, which is dropped from the result.
    Json vms = Json::parse(R"([
        {"vmid": 100, "name": "web", "status": "running", "cpu": 0.0421875, "mem": 6442450944, "maxmem": 8589934592,
         "diskread": 1073741824, "diskwrite": 2147483648, "netin": 987654321, "netout": 123456789, "uptime": 86400},
        {"vmid": 101, "status": "stopped", "cpu": 0, "mem": 0, "maxmem": 2147483648, "uptime": 0},
        {"vmid": 102, "name": null, "status": "stopped"},
        {"name": "template-without-id", "status": "stopped"}])");
    // The vmid "200" is a string and must come out as a string. Container 201 has neither name nor
    // status, so it yields "ct-201" and "unknown".
    Json cts = Json::parse(R"([
        {"vmid": "200", "name": "dns", "status": "running", "cpu": 0.003, "mem": 52428800, "maxmem": 536870912,
         "netout": 4096, "uptime": 3600, "type": "lxc"},
        {"vmid": 201, "type": "lxc"}])");
    // The node list and the node status disagree on purpose. The expected record takes uptime
    // 123457 from the status reply but cpu 0.0312 from the list, so a mix-up of the two sources
    // fails the comparison.
    return {
        {"/version", VERSION},
        {"/cluster/status",
         Json::parse(R"([{"type":"node","name":"pve1","id":"node/pve1","online":1,"local":1,"nodeid":0,"ip":"10.0.0.11"}])")},
        {"/nodes", Json::parse(R"([{"node":"pve1","status":"online","cpu":0.0312,"mem":4294967296,
                                    "maxmem":34359738368,"uptime":123456,"type":"node","id":"node/pve1"}])")},
        {"/nodes/pve1/status", Json::parse(R"({"uptime":123457,"cpu":0.03,"kversion":"Linux 6.5.11-7-pve"})")},
        {"/nodes/pve1/qemu", vms},
        {"/nodes/pve1/qemu?full=1", vms},
        {"/nodes/pve1/lxc", cts},
        {"/nodes/pve1/storage", Json::parse(R"([
            {"storage":"local","type":"dir","total":100000000000,"used":25000000000,"avail":75000000000,"active":1,
             "enabled":1,"content":"iso,vztmpl,backup"},
            {"storage":"local-lvm","type":"lvmthin","total":500000000000,"used":0,"avail":500000000000,"enabled":1},
            {"storage":"nfs-backup","total":0,"active":0},
            {"type":"dir","active":1}])")},
    };
}

TEST(ProxmoxReplay, SingleHostMatchesTheRecordTables) {
    auto& s = server();
    s.serve(single_host());
    test::LogLines logs;
    start_log_capture();
    ProxmoxCollector collector(s.options(), s.ca.ca_pem);
    Json result = collector.collect();
    auto errors = stop_log_capture();
    // The streamed part is evaluated only when the check fails, that is when errors has an
    // element, so front() is never called on an empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();

    // Fields missing from a reply appear as zero, "unknown" or false. For example, local-lvm has
    // no "active" member and is reported inactive, and the storage entry without a name is left
    // out.
    Json expected = Json::parse(R"({
      "version": "8.1.4",
      "cluster": null,
      "nodes": [{"name":"pve1","status":"online","cpu_usage":0.0312,"memory_used":4294967296,
                 "memory_total":34359738368,"uptime":123457,"vms_running":1,"lxc_running":1}],
      "vms": [
        {"vmid":100,"name":"web","node":"pve1","status":"running","cpu_usage":0.0421875,"memory_used":6442450944,
         "memory_max":8589934592,"disk_read":1073741824,"disk_write":2147483648,"net_in":987654321,
         "net_out":123456789,"uptime":86400},
        {"vmid":101,"name":"vm-101","node":"pve1","status":"stopped","cpu_usage":0,"memory_used":0,
         "memory_max":2147483648,"disk_read":0,"disk_write":0,"net_in":0,"net_out":0,"uptime":0},
        {"vmid":102,"name":null,"node":"pve1","status":"stopped","cpu_usage":0,"memory_used":0,
         "memory_max":0,"disk_read":0,"disk_write":0,"net_in":0,"net_out":0,"uptime":0}],
      "lxc": [
        {"vmid":"200","name":"dns","node":"pve1","status":"running","cpu_usage":0.003,"memory_used":52428800,
         "memory_max":536870912,"disk_read":0,"disk_write":0,"net_in":0,"net_out":4096,"uptime":3600},
        {"vmid":201,"name":"ct-201","node":"pve1","status":"unknown","cpu_usage":0,"memory_used":0,
         "memory_max":0,"disk_read":0,"disk_write":0,"net_in":0,"net_out":0,"uptime":0}],
      "storage": [
        {"name":"local","node":"pve1","type":"dir","total":100000000000,"used":25000000000,
         "available":75000000000,"active":true},
        {"name":"local-lvm","node":"pve1","type":"lvmthin","total":500000000000,"used":0,
         "available":500000000000,"active":false},
        {"name":"nfs-backup","node":"pve1","type":"unknown","total":0,"used":0,"available":0,"active":false}]
    })");
    EXPECT_EQ(result, expected) << result.dump(1);
    // Member order is part of the wire format.
    EXPECT_EQ(result.dump(), expected.dump());
    EXPECT_TRUE(logs.contains("Proxmox version: 8.1.4"));

    // The calls, in order, each with the token.
    std::vector<std::string> paths;
    for (const auto& r : s.requests()) {
        paths.push_back(r.path);
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("Authorization"), AUTHORIZATION) << r.path;
        EXPECT_EQ(r.sni, "localhost");
    }
    const std::string root = "/api2/json";
    // The node list is fetched four times, once for each of the nodes, vms, lxc and storage
    // sections. The plain qemu call feeds vms_running, while the one with full=1 feeds the machine
    // list; the lxc target serves both purposes and so appears twice.
    EXPECT_EQ(paths, (std::vector<std::string>{
                         root + "/version", root + "/cluster/status", root + "/nodes", root + "/nodes/pve1/status",
                         root + "/nodes/pve1/qemu", root + "/nodes/pve1/lxc", root + "/nodes", root + "/nodes/pve1/qemu?full=1",
                         root + "/nodes", root + "/nodes/pve1/lxc", root + "/nodes", root + "/nodes/pve1/storage"}));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(SECRET), std::string::npos) << line;
}

TEST(ProxmoxReplay, ThreeNodeClusterWithOneNodeOfflineThroughTheRegistry) {
    auto& s = server();
    auto node = [](const std::string& name, double cpu) {
        // 1LL << 34 is 17179869184, too large for a 32-bit int, so the shift needs the wider type;
        // 1 << 30 still fits.
        return Json{{"node", name}, {"status", "online"}, {"cpu", cpu}, {"mem", 1 << 30}, {"maxmem", 1LL << 34}};
    };
    auto guest = [](int vmid, const std::string& status) {
        return Json{{"vmid", vmid}, {"name", "g" + std::to_string(vmid)}, {"status", status}};
    };
    Json pve1_vms = {guest(100, "running"), guest(101, "running"), guest(102, "stopped")};
    // Json::array makes this a one-element array without relying on how braces around a single
    // value are read.
    Json pve2_vms = Json::array({guest(110, "stopped")});
    s.serve(
        {
            {"/cluster/status", Json::parse(R"([
                {"type":"cluster","id":"cluster","name":"prod","nodes":3,"quorate":1,"version":7},
                {"type":"node","name":"pve1","online":1},{"type":"node","name":"pve2","online":true},
                {"type":"node","name":"pve3","online":0}])")},
            {"/nodes", {node("pve1", 0.25), node("pve2", 0.5), {{"node", "pve3"}, {"status", "offline"}}}},
            {"/nodes/pve1/status", {{"uptime", 1000}}},
            {"/nodes/pve2/status", {{"uptime", 2000}}},
            {"/nodes/pve1/qemu", pve1_vms},
            {"/nodes/pve1/qemu?full=1", pve1_vms},
            {"/nodes/pve2/qemu?full=1", pve2_vms},
            {"/nodes/pve1/lxc", Json::array()},
            {"/nodes/pve2/lxc", Json::array({guest(210, "running")})},
            {"/nodes/pve1/storage", Json::array()},
            {"/nodes/pve2/storage", Json::array()},
        },
        // The version fails; pve3 is unreachable (the API answers 595), and
        // pve2's running-machine count fails, which costs only that count.
        {{"/version", 500}, {"/nodes/pve2/qemu", 500}, {"/nodes/pve3/status", 595}, {"/nodes/pve3/qemu?full=1", 595},
         {"/nodes/pve3/lxc", 595}, {"/nodes/pve3/storage", 595}});

    // The config carries no CA for the test server's certificate, so verification has to be off
    // for this path to connect.
    Json config = {{"proxmox",
                    {{"host", "127.0.0.1"},
                     {"port", s.peer.port()},
                     {"token_id", TOKEN_ID},
                     {"token_secret", SECRET},
                     {"verify_ssl", false}}}};
    Json sample = Json::object(), telemetry = Json::object();
    test::LogLines logs;
    collect_metrics(config, sample, telemetry, Json::object());
    const Json& p = sample["proxmox"];
    // p is a const reference, and indexing a const object by a missing key is not a checked
    // operation. Stopping here keeps the lines below from reading members of a null.
    ASSERT_TRUE(p.is_object()) << telemetry.dump();

    // A failed version call leaves null, unlike a reply without a version member, which gives
    // "unknown" in the next test.
    EXPECT_TRUE(p["version"].is_null());
    // pve1 reports online as 1 and pve2 as true, and both count; pve3 reports 0. That makes 2 of
    // 3. The numeric quorate 1 turns into a boolean.
    EXPECT_EQ(p["cluster"], Json::parse(R"({"name":"prod","quorate":true,"nodes":3,"nodes_online":2})"));
    // pve3 is in the node list, but its status call fails, so it gets no record.
    ASSERT_EQ(p["nodes"].size(), 2u);
    EXPECT_EQ(p["nodes"][0]["name"], "pve1");
    EXPECT_EQ(p["nodes"][0]["vms_running"], 2);
    EXPECT_EQ(p["nodes"][0]["uptime"], 1000);
    EXPECT_EQ(p["nodes"][1]["name"], "pve2");
    // The count request for pve2 fails, so the count is 0, yet the node keeps its record and its
    // container count.
    EXPECT_EQ(p["nodes"][1]["vms_running"], 0);
    EXPECT_EQ(p["nodes"][1]["lxc_running"], 1);
    // Three machines from pve1 followed by one from pve2, which is why index 3 belongs to pve2.
    ASSERT_EQ(p["vms"].size(), 4u) << logs.all();
    EXPECT_EQ(p["vms"][3]["node"], "pve2");
    ASSERT_EQ(p["lxc"].size(), 1u);
    EXPECT_EQ(p["lxc"][0]["vmid"], 210);

    std::vector<std::string> errors = telemetry["proxmox"]["errors"];
    // One error for the version and four for pve3. The failed count on pve2 adds none.
    ASSERT_EQ(errors.size(), 5u) << telemetry.dump();
    // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
    // message depends on the underlying failure and is left open.
    EXPECT_EQ(errors[0].rfind("Error getting Proxmox version: ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1].rfind("Error getting status for node pve3: ", 0), 0u) << errors[1];
    EXPECT_EQ(errors[2].rfind("Error getting VMs for node pve3: ", 0), 0u) << errors[2];
    EXPECT_EQ(errors[3].rfind("Error getting LXC containers for node pve3: ", 0), 0u) << errors[3];
    EXPECT_EQ(errors[4].rfind("Error getting storage for node pve3: ", 0), 0u) << errors[4];
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(SECRET), std::string::npos) << line;
}

TEST(ProxmoxReplay, FailedListingsLeaveEmptySectionsAndQuorateZeroIsFalse) {
    auto& s = server();
    // The version reply is an object without a version member, and the cluster entry has no name.
    // These give "unknown" and null, without an error.
    s.serve({{"/version", Json::object()},
             {"/cluster/status", Json::parse(R"([{"type":"cluster","quorate":0},{"type":"node","online":1}])")}},
            {{"/nodes", 500}});
    test::LogLines logs;
    start_log_capture();
    Json result = ProxmoxCollector(s.options(), s.ca.ca_pem).collect();
    auto errors = stop_log_capture();
    EXPECT_EQ(result, Json::parse(R"({"version":"unknown","cluster":{"name":null,"quorate":false,"nodes":1,
        "nodes_online":1},"nodes":[],"vms":[],"lxc":[],"storage":[]})"));
    // A single failing target, /nodes, yields four errors, because each section lists the nodes
    // for itself.
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0].rfind("Error listing nodes: ", 0), 0u);
    EXPECT_EQ(errors[1].rfind("Error listing VMs: ", 0), 0u);
    EXPECT_EQ(errors[2].rfind("Error listing LXC containers: ", 0), 0u);
    EXPECT_EQ(errors[3].rfind("Error listing storage: ", 0), 0u);
}

TEST(ProxmoxReplay, CertificateIsVerifiedUnlessSwitchedOff) {
    auto& s = server();
    s.serve(single_host());
    // The test CA is not in the system store: with verification on, every
    // request fails and the result keeps its starting shape.
    start_log_capture();
    // No CA is passed, so only the system store can vouch for the server.
    Json result = ProxmoxCollector(s.options(true)).collect();
    auto errors = stop_log_capture();
    EXPECT_EQ(result, Json::parse(R"({"version":null,"cluster":null,"nodes":[],"vms":[],"lxc":[],"storage":[]})"));
    EXPECT_EQ(errors.size(), 5u);  // version and the four node listings; the cluster's is a debug line
    // The TLS handshake fails before any HTTP is sent, so the server has no request, and no token,
    // to record.
    EXPECT_TRUE(s.requests().empty());

    // The same server and replies work once verification is off, which shows that the certificate
    // alone caused the failures above.
    EXPECT_EQ(ProxmoxCollector(s.options(false)).collect()["version"], "8.1.4");
}

TEST(ProxmoxUnreachable, ErrorLinesInTelemetryAndAnEmptyShape) {
    // Nothing listens on the port: every section fails on its own.
    Json config = {{"proxmox",
                    {{"host", "127.0.0.1"}, {"port", test::free_port()}, {"token_id", TOKEN_ID}, {"token_secret", SECRET}}}};
    Json sample = Json::object(), telemetry = Json::object();
    test::LogLines logs;
    collect_metrics(config, sample, telemetry, Json::object());
    EXPECT_EQ(sample["proxmox"],
              Json::parse(R"({"version":null,"cluster":null,"nodes":[],"vms":[],"lxc":[],"storage":[]})"));
    std::vector<std::string> errors = telemetry["proxmox"]["errors"];
    const char* expected[] = {"Error getting Proxmox version: ", "Error listing nodes: ", "Error listing VMs: ",
                              "Error listing LXC containers: ", "Error listing storage: "};
    // The loop below indexes expected by the size of errors, so a mismatch must end the test here.
    ASSERT_EQ(errors.size(), std::size(expected)) << telemetry.dump();
    for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i].rfind(expected[i], 0), 0u) << errors[i];
    // The cluster failure is logged but is not among the telemetry errors, since a host outside a
    // cluster is a normal case.
    EXPECT_TRUE(logs.contains("Error getting cluster status: "));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(SECRET), std::string::npos) << line;
}

TEST(ProxmoxReplay, NodeNamesCannotStepOutOfTheirPath) {
    auto& s = server();
    s.serve({{"/nodes", Json::parse(R"([{"node":"../../access/users?x=1"},{"node":""},{"status":"online"}])")}});
    // The result is ignored; only the paths that reached the server matter.
    ProxmoxCollector(s.options(), s.ca.ca_pem).collect();
    std::vector<std::string> node_paths;
    for (const auto& r : s.requests())
        if (r.path.rfind("/api2/json/nodes/", 0) == 0) node_paths.push_back(r.path);
    // Without this check the loop would pass on an empty list and prove nothing.
    ASSERT_FALSE(node_paths.empty());
    // Slash, question mark and equals sign arrive percent-encoded, so the whole name stays one
    // path segment and starts no query. Every node path must carry this name, so the entry without
    // a node member may not cause a request.
    for (const auto& p : node_paths)
        EXPECT_EQ(p.rfind("/api2/json/nodes/..%2F..%2Faccess%2Fusers%3Fx%3D1/", 0), 0u) << p;
}

TEST(ProxmoxSetup, CredentialsAndOptions) {
    test::LogLines logs;
    Json sample = Json::object(), telemetry = Json::object();
    // A bare true enables the collector without giving a token, so the sample holds null and the
    // reason goes to telemetry.
    collect_metrics({{"proxmox", true}}, sample, telemetry, Json::object());
    EXPECT_TRUE(sample["proxmox"].is_null());
    EXPECT_EQ(telemetry["proxmox"]["errors"], Json({"No valid authentication credentials provided for Proxmox"}));

    ProxmoxOptions no_name;
    // The id has no "!" and thus no token name, so setup fails and the message names the default
    // host and port.
    no_name.token_id = "root@pam";
    no_name.token_secret = SECRET;
    start_log_capture();
    EXPECT_TRUE(proxmox_metrics(no_name).is_null());
    auto errors = stop_log_capture();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failed to connect to Proxmox at localhost:8006: ", 0), 0u) << errors[0];

    ProxmoxOptions injected = no_name;
    injected.token_id = "root@pam!agent";
    // A line break in the secret would end the Authorization header and begin another one, so the
    // collector must refuse to create a client.
    injected.token_secret = "x\r\nX-Injected: 1";
    EXPECT_FALSE(ProxmoxCollector(injected).has_client());
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(SECRET), std::string::npos) << line;

    // The id is split at "!". Anything after a second "!" is dropped, and an id without one has no
    // token name at all, hence the optional.
    const std::tuple<const char*, const char*, std::optional<std::string>> tokens[] = {
        {"monitor@pve!agent", "monitor@pve", "agent"},
        {"monitor@pve!agent!extra", "monitor@pve", "agent"},
        {"root@pam", "root@pam", std::nullopt},
        {"root@pam!", "root@pam", ""},
    };
    for (const auto& [id, user, name] : tokens) {
        EXPECT_EQ(split_token_id(id).user, user) << id;
        EXPECT_EQ(split_token_id(id).token_name, name) << id;
    }

    // An explicit null for token_id reads as not set.
    auto o = ProxmoxOptions::from_json({{"host", "pve.example"}, {"port", 8007}, {"verify_ssl", false}, {"token_id", nullptr}});
    EXPECT_EQ(o.host, "pve.example");
    EXPECT_EQ(o.port, 8007);
    EXPECT_FALSE(o.verify_ssl);
    EXPECT_FALSE(o.token_id);
    EXPECT_EQ(ProxmoxOptions::from_json(Json::object()).host, "localhost");
    // An unknown key or a value of the wrong type is rejected, not converted: the string "8006" is
    // no port, and "no" is no boolean.
    for (const Json& bad : {Json{{"hostname", "x"}}, Json{{"port", "8006"}}, Json{{"verify_ssl", "no"}},
                            Json{{"token_secret", 5}}})
        EXPECT_THROW(ProxmoxOptions::from_json(bad), OptionError) << bad.dump();
}

}  // namespace
}  // namespace qv::virt
