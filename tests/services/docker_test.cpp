// needs: dockerd openssl fork unix-sockets
#include "services/docker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>

#include "core/debug.h"
#include "core/options.h"
#include "services/common.h"
#include "support/json_keys.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#ifndef _WIN32
#include "agent/collectors.h"
#include "support/http_server.h"
#include "service_peers.h"
#endif

namespace qv::services {
namespace {

using test::keys_of;
using test::LogLines;

// Replies captured from dockerd 20.10 (API 1.41): a listing of two running
// containers, two one-shot samples of the first two seconds apart, and the
// inspect reply of their image.
Json fixture_json(const std::string& name) { return Json::parse(test::read_fixture("services/" + name)); }

const std::string C1 = "b46786e1842c6b76950b60f375aba2c17999d436ded6decb7f35d701302e056a";
const std::string C2 = "4e076dc512cbf784dea3b0ee9363027f7a5843cd9cf1de08d24b229e377633f4";
const std::string IMAGE = "57cc2c7d6001de0a67f026d409484beadcdd04f763e3e54bd29f24b011d10589";

[[maybe_unused]] std::string stats_path(const std::string& id) { return "/containers/" + id + "/stats?stream=false&one-shot=true"; }

TEST(DockerFormulas, CpuFromTwoRealSamples) {
    const auto before = CpuCounters::from_sample(fixture_json("docker_stats_1.json"));
    const auto after = CpuCounters::from_sample(fixture_json("docker_stats_2.json"));
    // 145006 us of CPU over 11.21 s of host CPU time (both CPUs): not scaled
    // by the CPU count.
    EXPECT_NEAR(calculate_cpu_percent(after, before).value(), 145005981.0 / 11210000000.0 * 100.0, 1e-9);
    EXPECT_NEAR(detail::cpu_usage_percent(after, before, CpuKey::usage_in_usermode).value(), 140000000.0 / 11210000000.0 * 100.0,
                1e-9);
    // Kernel time did not advance.
    EXPECT_EQ(detail::cpu_usage_percent(after, before, CpuKey::usage_in_kernelmode), 0.0);
}

TEST(DockerFormulas, CpuEdgeCases) {
    auto sample = [](Json usage, Json system) {
        Json s = {{"cpu_stats", {{"cpu_usage", std::move(usage)}}}};
        if (!system.is_null()) s["cpu_stats"]["system_cpu_usage"] = system;
        return CpuCounters::from_sample(s);
    };
    struct Case {
        const char* what;
        CpuCounters current, previous;
        double total, kernel;
    };
    const Case cases[] = {
        {"counters did not advance", sample({{"total_usage", 50}}, 2000), sample({{"total_usage", 50}}, 1000), 0.0, 0.0},
        {"system counter did not advance", sample({{"total_usage", 90}}, 1000), sample({{"total_usage", 50}}, 1000), 0.0,
         0.0},
        {"counter went back (restart)", sample({{"total_usage", 10}}, 2000), sample({{"total_usage", 50}}, 1000), 0.0,
         0.0},
        {"kernel counter absent in both", sample({{"total_usage", 150}}, 2000), sample({{"total_usage", 50}}, 1000),
         10.0, 0.0},
        {"kernel counter only in the current", sample({{"usage_in_kernelmode", 250}}, 2000), sample(Json::object(), 1000),
         0.0, 25.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DOUBLE_EQ(calculate_cpu_percent(c.current, c.previous).value(), c.total);
        EXPECT_DOUBLE_EQ(detail::cpu_usage_percent(c.current, c.previous, CpuKey::usage_in_kernelmode).value(), c.kernel);
    }
    // The system counter must be there in both samples.
    EXPECT_ANY_THROW(calculate_cpu_percent(sample({{"total_usage", 1}}, nullptr), sample({{"total_usage", 0}}, 1)));
    EXPECT_ANY_THROW(calculate_cpu_percent(sample({{"total_usage", 1}}, 2), sample({{"total_usage", 0}}, nullptr)));
}

TEST(DockerFormulas, Memory) {
    struct Case {
        const char* stats;  // memory_stats.stats
        int64_t usage;
    };
    const Case cases[] = {
        {R"({"total_inactive_file": 1000, "inactive_file": 4096})", 9000},  // older control groups
        {R"({"total_inactive_file": 0, "inactive_file": 4096})", 5904},     // newer: a 0 is passed over
        {R"({"inactive_file": 4096})", 5904},
        {R"({"inactive_file": 0})", 10000},
        {R"({})", 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stats);
        Json sample = {{"memory_stats", {{"usage", 10000}, {"limit", 40000}, {"stats", Json::parse(c.stats)}}}};
        EXPECT_EQ(calculate_memory_usage(sample), c.usage);
        EXPECT_DOUBLE_EQ(calculate_memory_percent(sample).value(), static_cast<double>(c.usage) / 40000.0 * 100.0);
    }
    // No stats, or a limit of 0: the record cannot be built.
    EXPECT_ANY_THROW(calculate_memory_usage(Json{{"memory_stats", {{"usage", 1}, {"limit", 2}}}}));
    EXPECT_ANY_THROW(
        calculate_memory_percent(Json{{"memory_stats", {{"usage", 1}, {"limit", 0}, {"stats", Json::object()}}}}));
}

TEST(DockerRecord, ImageKeys) {
    EXPECT_EQ(detail::image_metadata(nullptr).dump(),
              R"({"image":null,"image_id":null,"image_tags":[],"image_repo_digests":[]})");
    Json image = fixture_json("docker_image.json");
    EXPECT_EQ(detail::image_metadata(image).dump(),
              R"({"image":"testimg:1","image_id":"sha256:)" + IMAGE + R"(","image_tags":["testimg:1"],"image_repo_digests":[]})");
    // No tag: the short id; no RepoDigests attribute: an empty list.
    image["RepoTags"] = Json::array({"<none>:<none>"});
    image.erase("RepoDigests");
    EXPECT_EQ(detail::image_metadata(image).dump(),
              R"({"image":"sha256:57cc2c7d60","image_id":"sha256:)" + IMAGE + R"(","image_tags":[],"image_repo_digests":[]})");
    image["RepoTags"] = nullptr;
    image["RepoDigests"] = Json::array({"reg/x@sha256:ab"});
    EXPECT_EQ(detail::image_metadata(image)["image_repo_digests"], Json::array({"reg/x@sha256:ab"}));
}

TEST(DockerRecord, KeysInOrderAndAbsentMembers) {
    const Json listing = fixture_json("docker_containers.json");
    const Json image = fixture_json("docker_image.json");
    const auto previous = CpuCounters::from_sample(fixture_json("docker_stats_1.json"));
    Json sample = fixture_json("docker_stats_2.json");
    Json r = detail::container_record(listing[1], image, sample, previous);
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"name", "image", "image_id", "image_tags", "image_repo_digests",
                                                    "status", "cpu_percent", "memory_percent", "memory_usage",
                                                    "memory_limit", "blkio_stats", "pids_stats", "cpu_throttling",
                                                    "online_cpus", "cpu_kernelmode_percent", "cpu_usermode_percent"}));
    EXPECT_EQ(r["name"], "c1");
    EXPECT_EQ(r["status"], "running");
    EXPECT_EQ(r["memory_usage"], 323584);
    EXPECT_EQ(r["memory_limit"], 25275904000);
    EXPECT_EQ(r["pids_stats"], Json({{"current", 1}}));
    EXPECT_EQ(r["online_cpus"], 2);
    EXPECT_EQ(r["blkio_stats"], sample["blkio_stats"]);
    EXPECT_EQ(r["cpu_throttling"], sample["cpu_stats"]["throttling_data"]);

    sample.erase("pids_stats");
    sample["cpu_stats"].erase("throttling_data");
    sample["cpu_stats"].erase("online_cpus");
    r = detail::container_record(listing[1], image, sample, previous);
    EXPECT_EQ(r["pids_stats"], Json::object());
    EXPECT_EQ(r["cpu_throttling"], Json::object());
    EXPECT_TRUE(r["online_cpus"].is_null());

    sample.erase("blkio_stats");
    EXPECT_ANY_THROW(detail::container_record(listing[1], image, sample, previous));
}

TEST(DockerOptionsTest, FromConfiguration) {
    EXPECT_EQ(DockerOptions::from_json(Json::parse(R"({"socket_url": "tcp://h:2375"})")).socket_url, "tcp://h:2375");
    EXPECT_EQ(DockerOptions::from_json(Json::parse(R"({"socket_url": null})")).socket_url, "");
    EXPECT_THROW(DockerOptions::from_json(Json::parse(R"({"base_url": "x"})")), OptionError);
    EXPECT_THROW(DockerOptions::from_json(Json::parse(R"({"socket_url": 5})")), OptionError);
}

#ifndef _WIN32
// Stand-ins on unix sockets, peers started with fork and wait; on Windows
// the collector runs against a named pipe of the test's own
// (docker_pipe_test.cpp).

// An Engine API of the test's own on a unix socket, replaying the captured
// replies.
class FakeDaemon : public ::testing::Test {
public:
    void SetUp() override {
        server_ = std::make_unique<test::HttpServer>(test::UnixSocket{socket_path()});
        server_->set("/version", 200, R"({"ApiVersion":"1.41"})");
        server_->set("/images/" + IMAGE + "/json", 200, test::read_fixture("services/docker_image.json"));
        list({C2, C1});
        sample(C1, fixture_json("docker_stats_1.json"));
        sample(C2, fixture_json("docker_stats_1.json"));
    }
    std::string socket_path() const { return dir_.file("docker.sock"); }
    std::string url() const { return "unix://" + socket_path(); }

    // The listing: these containers, built from the captured one.
    void list(const std::vector<std::string>& ids) {
        const Json captured = fixture_json("docker_containers.json");
        Json out = Json::array();
        for (const auto& id : ids) {
            Json c = captured[1];
            c["Id"] = id;
            c["Names"] = Json::array({"/name-" + id.substr(0, 4)});
            out.push_back(c);
        }
        server_->set("/containers/json", 200, out.dump());
    }
    void sample(const std::string& id, Json s) {
        s["id"] = id;
        server_->set(stats_path(id), 200, s.dump());
    }
    size_t stats_requests() const {
        size_t n = 0;
        for (const auto& r : server_->paths()) n += r.find("/stats?") != std::string::npos;
        return n;
    }
    size_t image_requests() const {
        size_t n = 0;
        for (const auto& r : server_->paths()) n += r.rfind("/images/", 0) == 0;
        return n;
    }

    test::TempDir dir_;
    std::unique_ptr<test::HttpServer> server_;
    test::ManualClock clock_;
};

TEST_F(FakeDaemon, ReportedFromTheSecondCycle) {
    DockerCollector collector(clock_);
    EXPECT_EQ(collector.docker_containers(url()), Json::object());
    EXPECT_EQ(stats_requests(), 2u);
    EXPECT_EQ(image_requests(), 0u);  // no image look-up without a previous sample

    sample(C1, fixture_json("docker_stats_2.json"));
    sample(C2, fixture_json("docker_stats_2.json"));
    server_->clear();
    clock_.advance(60);
    Json r = collector.docker_containers(url());
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{C2, C1}));  // listing order
    EXPECT_EQ(r[C1]["name"], "name-" + C1.substr(0, 4));
    EXPECT_EQ(r[C1]["image"], "testimg:1");
    EXPECT_NEAR(r[C1]["cpu_percent"].get<double>(), 1.2935413113291705, 1e-12);
    EXPECT_FALSE(r[C1].contains("networks"));
    // One-shot samples, never streamed; the image named by its id.
    EXPECT_EQ(server_->paths(),
              (std::vector<std::string>{"/version", "/containers/json", stats_path(C2), "/images/" + IMAGE + "/json",
                                        stats_path(C1), "/images/" + IMAGE + "/json"}));

    // networks is there only when the sample has a non-empty one.
    Json with_net = fixture_json("docker_stats_2.json");
    with_net["networks"] = {{"eth0", {{"rx_bytes", 10}}}};
    sample(C1, with_net);
    with_net["networks"] = Json::object();
    sample(C2, with_net);
    r = collector.docker_containers(url());
    EXPECT_EQ(r[C1]["networks"], Json({{"eth0", {{"rx_bytes", 10}}}}));
    EXPECT_EQ(keys_of(r[C1]).back(), "networks");
    EXPECT_FALSE(r[C2].contains("networks"));
}

// A container gone from the listing is forgotten after an hour; within the
// hour it is reported against its old sample when it comes back.
TEST_F(FakeDaemon, ForgetsContainersUnseenForAnHour) {
    DockerCollector collector(clock_);
    collector.docker_containers(url());
    EXPECT_EQ(collector.remembered(), 2u);

    list({C1});
    for (int minute = 1; minute <= 59; ++minute) {
        clock_.advance(60);
        collector.docker_containers(url());
    }
    EXPECT_EQ(collector.remembered(), 2u);

    // C2 back after 59 minutes: reported at once, against the old sample.
    list({C1, C2});
    sample(C2, fixture_json("docker_stats_2.json"));
    Json r = collector.docker_containers(url());
    ASSERT_TRUE(r.contains(C2));
    EXPECT_NEAR(r[C2]["cpu_percent"].get<double>(), 1.2935413113291705, 1e-12);

    // Gone again for just over an hour: forgotten, so a new start of it is
    // first only remembered again.
    list({C1});
    clock_.advance(3600);
    collector.docker_containers(url());
    EXPECT_EQ(collector.remembered(), 2u);
    clock_.advance(1);
    collector.docker_containers(url());
    EXPECT_EQ(collector.remembered(), 1u);
    list({C1, C2});
    r = collector.docker_containers(url());
    EXPECT_FALSE(r.contains(C2));
    EXPECT_TRUE(r.contains(C1));
    EXPECT_EQ(collector.remembered(), 2u);
}

// Thousands of short-lived containers leave nothing behind after an hour.
TEST_F(FakeDaemon, MemoryStaysBoundedUnderChurn) {
    DockerCollector collector(clock_);
    for (int round = 0; round < 40; ++round) {
        std::vector<std::string> ids;
        for (int i = 0; i < 5; ++i) {
            std::string id = std::to_string(round) + "x" + std::to_string(i);
            id.resize(64, 'f');
            ids.push_back(id);
            sample(id, fixture_json("docker_stats_1.json"));
        }
        list(ids);
        collector.docker_containers(url());
        clock_.advance(600);
    }
    // Ten minutes a round: the containers of the last six rounds remain.
    EXPECT_LE(collector.remembered(), 35u);
}

TEST_F(FakeDaemon, FailuresGiveAnErrorLineAndAnEmptyCycle) {
    DockerCollector collector(clock_);
    collector.docker_containers(url());
    struct Case {
        const char* what;
        std::function<void(FakeDaemon&)> breakage;
        const char* message;
    };
    const Case cases[] = {
        {"container removed between listing and sampling",
         [](FakeDaemon& f) { f.server_->set(stats_path(C1), 404, R"({"message":"No such container: c1"})"); },
         "No such container: c1"},
        {"sample without the system counter",
         [](FakeDaemon& f) {
             Json s = fixture_json("docker_stats_2.json");
             s["cpu_stats"].erase("system_cpu_usage");
             f.sample(C1, s);
         },
         "system_cpu_usage"},
        {"memory limit of 0",
         [](FakeDaemon& f) {
             Json s = fixture_json("docker_stats_2.json");
             s["memory_stats"]["limit"] = 0;
             f.sample(C1, s);
         },
         "limit"},
        {"image removed", [](FakeDaemon& f) { f.server_->remove("/images/" + IMAGE + "/json"); }, "page not found"},
        {"listing is not JSON", [](FakeDaemon& f) { f.server_->set("/containers/json", 200, "<html>"); }, "parse"},
        {"oversized reply",
         [](FakeDaemon& f) { f.server_->set("/containers/json", 200, std::string(DOCKER_MAX_REPLY + 10, ' ')); },
         "larger"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.breakage(*this);
        DockerCollector fresh(clock_);
        fresh.docker_containers(url());
        start_log_capture();
        Json r = fresh.docker_containers(url());
        auto errors = stop_log_capture();
        EXPECT_EQ(r, Json::object());
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("Error collecting Docker metrics: ", 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find(c.message), std::string::npos) << errors[0];
    }
}

TEST_F(FakeDaemon, SamplesTakenBeforeAFailureStay) {
    DockerCollector collector(clock_);
    collector.docker_containers(url());
    // C2 comes first in the listing and is sampled; C1 then fails.
    sample(C2, fixture_json("docker_stats_2.json"));
    server_->set(stats_path(C1), 404, R"({"message":"No such container"})");
    EXPECT_EQ(collector.docker_containers(url()), Json::object());
    // The next cycle starts afresh: C2 against the sample of the failed cycle.
    sample(C1, fixture_json("docker_stats_2.json"));
    Json r = collector.docker_containers(url());
    EXPECT_EQ(r[C2]["cpu_percent"], 0.0);
    EXPECT_GT(r[C1]["cpu_percent"].get<double>(), 1.0);
}

TEST_F(FakeDaemon, AddressForms) {
    // Not a daemon address the client understands, or nobody there.
    for (const std::string& bad : std::vector<std::string>{"ssh://host", "unix://", "unix://" + dir_.file("nothing.sock"),
                                  "tcp://127.0.0.1:" + std::to_string(test::free_port())}) {
        SCOPED_TRACE(bad);
        DockerCollector collector(clock_);
        start_log_capture();
        EXPECT_EQ(collector.docker_containers(bad), Json::object());
        auto errors = stop_log_capture();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("Error connecting to Docker daemon: ", 0), 0u) << errors[0];
    }
    // A bare socket path, and DOCKER_HOST when no address is configured.
    EXPECT_NO_THROW(get_docker_client(socket_path()));
    const char* old = std::getenv("DOCKER_HOST");
    const std::string saved = old ? old : "";
    ::setenv("DOCKER_HOST", url().c_str(), 1);
    server_->clear();
    DockerCollector collector(clock_);
    collector.docker_containers("");
    EXPECT_EQ(stats_requests(), 2u);
    if (old) ::setenv("DOCKER_HOST", saved.c_str(), 1);
    else ::unsetenv("DOCKER_HOST");

    // tcp:// speaks plain HTTP to that host and port.
    test::HttpServer tcp;
    tcp.set("/version", 200, "{}");
    tcp.set("/containers/json", 200, "[]");
    EXPECT_EQ(collector.docker_containers("tcp://127.0.0.1:" + std::to_string(tcp.port())), Json::object());
    EXPECT_EQ(tcp.paths(), (std::vector<std::string>{"/version", "/containers/json"}));
}

TEST_F(FakeDaemon, CredentialsInTheAddressStayOutOfLogAndTelemetry) {
    test::register_secret("hunter2");
    LogLines lines("debug");
    set_timing_enabled(true);
    test::HttpServer tcp;
    tcp.set("/version", 200, "{}");
    tcp.set("/containers/json", 500, R"({"message":"boom"})");
    const std::string up = "tcp://monitor:hunter2@127.0.0.1:" + std::to_string(tcp.port());
    const std::string down = "tcp://monitor:hunter2@127.0.0.1:" + std::to_string(test::free_port());
    Json telemetry_all = Json::array();
    for (const auto& address : {up, down}) {
        Json sample = Json::object(), telemetry = Json::object();
        collect_metrics(Json{{"docker", {{"socket_url", address}}}}, sample, telemetry, Json::object());
        EXPECT_EQ(sample["docker"], Json({{"containers", Json::object()}}));
        ASSERT_TRUE(telemetry["docker"].contains("errors")) << telemetry.dump();
        telemetry_all.push_back(telemetry);
    }
    set_timing_enabled(false);
    EXPECT_NE(telemetry_all[0].dump().find("Error collecting Docker metrics: "), std::string::npos);
    EXPECT_NE(telemetry_all[1].dump().find("Error connecting to Docker daemon: "), std::string::npos);
    EXPECT_EQ(telemetry_all.dump().find("hunter2"), std::string::npos) << telemetry_all.dump();
    EXPECT_TRUE(lines.contains("docker_metrics ("));
    for (const auto& line : lines.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

// A real dockerd with two running containers of an imported static binary.
// Skipped where dockerd cannot run (no privileges, no overlay or cgroups).
test::SharedServer<test::DockerServer> dockerd("dockerd", [] { return std::make_unique<test::DockerServer>(); });

class DockerPeer : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = dockerd.get();
        if (!server_) GTEST_SKIP() << dockerd.skip_reason();
    }
    std::string socket_url() const { return server_->socket_url(); }
    std::string cli(std::vector<std::string> args) const { return server_->cli(std::move(args)); }

    test::DockerServer* server_ = nullptr;
};

// Bytes from docker's own size text ("23.54GiB", "316KiB").
double cli_bytes(std::string text) {
    text = trim(text);
    static const std::pair<const char*, double> units[] = {{"GiB", 1073741824.0}, {"MiB", 1048576.0},
                                                            {"KiB", 1024.0}, {"B", 1.0}};
    for (const auto& [unit, factor] : units) {
        const std::string u = unit;
        if (text.size() > u.size() && text.compare(text.size() - u.size(), u.size(), u) == 0)
            return std::stod(text.substr(0, text.size() - u.size())) * factor;
    }
    throw std::runtime_error("unknown size " + text);
}

TEST_F(DockerPeer, MatchesWhatTheDaemonSays) {
    DockerCollector collector;
    EXPECT_EQ(collector.docker_containers(socket_url()), Json::object());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    Json r = collector.docker_containers(socket_url());
    ASSERT_EQ(r.size(), 2u) << r.dump();

    const std::string image_id = trim(cli({"image", "inspect", "--format", "{{.Id}}", "testimg:1"}));
    std::set<std::string> names;
    for (const auto& line : services::split(trim(cli({"ps", "--no-trunc", "--format", "{{.ID}} {{.Names}}"})), '\n')) {
        auto parts = services::split(line, ' ');
        ASSERT_EQ(parts.size(), 2u);
        ASSERT_TRUE(r.contains(parts[0])) << parts[0];
        const Json& c = r[parts[0]];
        names.insert(c["name"].get<std::string>());
        EXPECT_EQ(c["name"], parts[1]);
        EXPECT_EQ(c["image"], "testimg:1");
        EXPECT_EQ(c["image_id"], image_id);
        EXPECT_EQ(c["image_tags"], Json::array({"testimg:1"}));
        EXPECT_EQ(c["status"], "running");
        // Busy for about a tenth of a CPU, as a share of the whole host.
        EXPECT_GT(c["cpu_percent"].get<double>(), 0.0);
        EXPECT_LT(c["cpu_percent"].get<double>(), 100.0);
        EXPECT_LE(c["cpu_usermode_percent"].get<double>() + c["cpu_kernelmode_percent"].get<double>(),
                  c["cpu_percent"].get<double>() * 1.5 + 1.0);
        EXPECT_FALSE(c.contains("networks"));  // --network none

        // docker stats: the same limit and process count.
        Json own = Json::parse(cli({"stats", "--no-stream", "--format", "{{json .}}", parts[0]}));
        auto usage = services::split(own["MemUsage"].get<std::string>(), '/');
        ASSERT_EQ(usage.size(), 2u);
        EXPECT_NEAR(static_cast<double>(c["memory_limit"].get<int64_t>()), cli_bytes(usage[1]),
                    cli_bytes(usage[1]) * 0.001);
        EXPECT_EQ(std::to_string(c["pids_stats"]["current"].get<int64_t>()), own["PIDs"].get<std::string>());
    }
    EXPECT_EQ(names, (std::set<std::string>{"qv-one", "qv-two"}));
}

TEST_F(DockerPeer, StoppedContainerLeavesTheListingThenTheDaemonStops) {
    DockerCollector collector;
    collector.docker_containers(socket_url());
    cli({"stop", "-t", "0", "qv-two"});
    Json r = collector.docker_containers(socket_url());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r.begin().value()["name"], "qv-one");

    // The daemon gone: the error line and an empty object, at once.
    server_->stop();
    start_log_capture();
    const auto begin = std::chrono::steady_clock::now();
    r = collector.docker_containers(socket_url());
    auto errors = stop_log_capture();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_EQ(r, Json::object());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error connecting to Docker daemon: ", 0), 0u) << errors[0];
}

#endif  // _WIN32

}  // namespace
}  // namespace qv::services
