// needs: linux openssl fork
// The spool inside the agent binary: kill -9 at random moments while it
// spools, then a restart against quorvanta-dev-api. Every sample the spool
// held whole reaches the API, none is damaged, and the agent always starts.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "core/json.h"
#include "support/http_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "upload/peers.h"
#include "upload/spool.h"
#include "upload/synchronization_queue.h"

namespace qv {
namespace {

using Steady = std::chrono::steady_clock;
using SampleKey = std::pair<std::string, double>;  // machine_id, ts

double seconds_since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

bool wait_until(const std::function<bool()>& condition, double seconds, int step_ms = 20) {
    auto until = Steady::now() + std::chrono::duration<double>(seconds);
    while (Steady::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return condition();
}

// The configuration both APIs answer: the agent's fastest loop (a sample each
// 0.1 s, the shortest sleep between cycles), one collector, one attempt per
// upload so that a failing API turns the agent to the spool at once.
Json fast_config(int retry) {
    return Json{{"enabled", true},
                {"interval", 0.05},
                {"request_options", {{"timeout", 5}, {"retry", retry}, {"retry_interval", 0}}},
                {"memory", true}};
}

// The agent binary with a spool. PATH names an empty directory: the
// capability probes find no tools to run, which makes the start-up short.
class AgentProcess {
public:
    AgentProcess(const test::TempDir& dir, int api_port, const std::string& out_path) : out_path_(out_path) {
        int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<std::string> env{"CONFIG_DIR=" + dir.path(),
                                     "API_URL=localhost:" + std::to_string(api_port),
                                     "SPOOL_DIR=" + dir.file("spool"),
                                     "SPOOL_DRAIN_RATE=0",
                                     "SPOOL_MIN_FREE_BYTES=0",
                                     "LOG_LEVEL=info",
                                     "PATH=" + dir.file("empty-path")};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
        process_.start({std::string(QV_BINARY_DIR) + "/quorvanta-agent"}, out, out_path_ + ".err", env);
        ::close(out);
    }
    // Sends `sig` to the agent (and whatever it started); the wait status.
    int end_with(int sig, double limit = 10) {
        process_.signal(sig);
        wait_until([&] { return !process_.running(); }, limit, 1);
        if (!process_.exit_status()) process_.stop();
        return process_.exit_status().value_or(-1);
    }
    bool running() { return process_.running(); }
    std::optional<int> exit_status() const { return process_.exit_status(); }
    std::string out() const { return test::read_text(out_path_) + test::read_text(out_path_ + ".err"); }

private:
    std::string out_path_;
    test::ServerProcess process_;
};

std::optional<SampleKey> key_of(const Json& sample) {
    if (!sample.is_object()) return std::nullopt;
    auto id = sample.find("machine_id");
    auto ts = sample.find("ts");
    if (id == sample.end() || ts == sample.end() || !id->is_string() || !ts->is_number()) return std::nullopt;
    return SampleKey{id->get<std::string>(), ts->get<double>()};
}

// A sample as the agent makes it with fast_config(): nothing missing.
bool whole_sample(const Json& sample) {
    if (!key_of(sample)) return false;
    for (const char* key : {"version", "uname", "capabilities", "memory", "_telemetry", "running_time"})
        if (!sample.contains(key)) return false;
    return sample["memory"].is_object() && sample["running_time"].is_number();
}

// The samples held whole in `dir`, as the spool's own reader gives them
// (read on a copy, so that the agent later finds the spool untouched).
std::vector<Json> spooled_samples(const std::string& dir, const std::string& copy, std::uint64_t& held) {
    std::filesystem::copy(dir, copy, std::filesystem::copy_options::recursive);
    upload::SpoolSettings settings;
    settings.dir = copy;
    settings.min_free_bytes = 0;
    settings.max_age = 0;  // no age limit: count what is there
    upload::Spool spool(settings);
    held = spool.stats().records;
    std::vector<Json> out;
    while (auto record = spool.peek()) {
        try {
            out.push_back(Json::parse(request_text(record->body)));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "a spooled record that passed its checksum does not decode: " << e.what();
        }
        if (!spool.remove(*record)) break;
    }
    return out;
}

TEST(SpoolAgent, KillNineWhileSpoolingLosesNoWholeRecordAndNeverStopsTheStart) {
    constexpr int KILLS = 200;

    test::TempDir dir;
    dir.write("TOKEN", "test-token");
    std::filesystem::create_directories(dir.file("empty-path"));
    const std::string spool_dir = dir.file("spool");

    // The API while it fails: the configuration is answered, every sample
    // gets a 500.
    const Json config = fast_config(1);
    test::HttpServer failing({}, [&](const test::RecordedRequest& r, int) {
        try {
            if (r.json().contains("get_config")) return test::Reply::json(Json{{"config", config}});
        } catch (const std::exception&) {
        }
        return test::Reply::text("Internal Server Error", 500);
    });

    auto sample_posts_seen = [&failing] {
        std::size_t n = 0;
        for (const auto& r : failing.requests()) {
            try {
                if (!r.json().contains("get_config")) ++n;
            } catch (const std::exception&) {
            }
        }
        return n;
    };
    // Kill moments, counted from the start of the process: the start-up
    // (some 100 ms here, several times that in a sanitizer build) and then
    // spooling. One run measures how long the start takes on this build.
    double first_sample = 0.3;
    {
        const auto started = Steady::now();
        AgentProcess agent(dir, failing.port(), dir.file("agent.out"));
        while (sample_posts_seen() == 0 && seconds_since(started) < 20 && agent.running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        first_sample = seconds_since(started);
        agent.end_with(SIGKILL);
    }
    const double latest_kill = std::max(0.32, 1.5 * first_sample + 0.1);

    std::mt19937 random(std::random_device{}());
    std::uniform_real_distribution<double> moment(0.0, latest_kill);
    std::map<std::string, int> ended;  // how each run ended
    std::size_t runs_reaching_api = 0, sample_posts = 0;
    const auto loop_started = Steady::now();
    for (int i = 0; i < KILLS; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        const std::size_t before = failing.count();
        AgentProcess agent(dir, failing.port(), dir.file("agent.out"));
        std::this_thread::sleep_for(std::chrono::duration<double>(moment(random)));
        const bool was_running = agent.running();
        int status = agent.end_with(SIGKILL);
        // Still running when killed: it neither failed its start nor ended.
        ASSERT_TRUE(was_running && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the agent ended by itself (wait status " << status << "):\n"
            << agent.out();
        const std::string out = agent.out();
        ASSERT_EQ(out.find("Spool unavailable"), std::string::npos) << out;
        ASSERT_EQ(out.find("] Error: "), std::string::npos) << out;
        if (failing.count() > before) ++runs_reaching_api;
        ++ended[was_running ? "killed" : "ended"];
    }
    const double loop_secs = seconds_since(loop_started);
    sample_posts = sample_posts_seen();

    // What the spool holds whole, by its own reader.
    std::uint64_t held = 0;
    std::vector<Json> spooled = spooled_samples(spool_dir, dir.file("spool-copy"), held);
    ASSERT_EQ(spooled.size(), held);
    std::set<SampleKey> expected;
    for (const Json& s : spooled) {
        EXPECT_TRUE(whole_sample(s)) << s.dump().substr(0, 400);
        if (auto k = key_of(s)) expected.insert(*k);
    }
    // The loop proved something: many runs spooled.
    ASSERT_GE(expected.size(), static_cast<std::size_t>(KILLS / 4)) << "too few samples were spooled";

    // The restart against the development API, which now accepts.
    test::DevApiOptions o;
    o.config = fast_config(3);
    test::DevApi api(o);
    const double restart_wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    AgentProcess agent(dir, api.port(), dir.file("final.out"));
    std::set<SampleKey> received_spooled;
    std::size_t deliveries = 0, live = 0, damaged = 0;
    auto tally = [&] {
        received_spooled.clear();
        deliveries = live = damaged = 0;
        for (const Json& r : api.records()) {
            const Json& body = r["body"];
            if (r.value("endpoint", "") != "/collect" || (body.is_object() && body.contains("get_config"))) continue;
            auto k = key_of(body);
            if (r["status"] != 200 || !whole_sample(body) || r.contains("error") || !k) {
                ++damaged;
                continue;
            }
            if (k->second >= restart_wall) {
                ++live;
            } else {
                ++deliveries;
                received_spooled.insert(*k);
            }
        }
        return received_spooled.size() >= expected.size();
    };
    const auto drain_started = Steady::now();
    const bool drained = wait_until(tally, 60, 50);
    const double drain_secs = seconds_since(drain_started);
    int status = agent.end_with(SIGTERM, 15);
    tally();
    const std::string out = agent.out();

    EXPECT_TRUE(drained) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << out;
    EXPECT_NE(out.find("holds " + std::to_string(held) + " samples to send"), std::string::npos) << out;
    EXPECT_EQ(damaged, 0u);
    // Exactly the spooled samples came back from before the restart.
    EXPECT_EQ(received_spooled, expected);
    EXPECT_GT(live, 0u) << "live samples flow beside the backlog";
    std::printf("[figures] kill -9 loop: %d kills (%d killed while running) in %.1f s, %zu runs reached the API, "
                "%zu sample uploads refused; spooled whole: %zu; received after the restart: %zu distinct "
                "(%zu deliveries, %zu damaged) in %.2f s, plus %zu live\n",
                KILLS, ended["killed"], loop_secs, runs_reaching_api, sample_posts, expected.size(),
                received_spooled.size(), deliveries, damaged, drain_secs, live);
}

}  // namespace
}  // namespace qv
