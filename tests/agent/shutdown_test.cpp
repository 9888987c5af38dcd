// needs: linux openssl fork
// SIGTERM in the middle of a cycle whose collectors wait on services that
// never answer: the agent binary ends within 3 s, and the cycle's last sample
// still reaches an API that answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "core/json.h"
#include "support/http_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "upload/peers.h"

using namespace qv;
using qv::test::TempDir;

namespace {

using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

// A listener on `ip`:`port` whose queue is full: further connections are
// never completed (the kernel drops their SYNs), as a host that does not
// answer. Invalid when the address cannot be bound.
class FullListener {
public:
    FullListener(const std::string& ip, int port) {
        sockaddr_storage ss;
        socklen_t len = test::socket_address(ip, port, ss);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listener_, 0) != 0) return;
        for (int i = 0; i < 16; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
            pollfd p{fd, POLLOUT, 0};
            held_.push_back(fd);
            if (::poll(&p, 1, 200) == 0) {  // this one is left hanging: the queue is full
                full_ = true;
                return;
            }
        }
    }
    ~FullListener() {
        for (int fd : held_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }
    bool full() const { return full_; }

private:
    int listener_ = -1;
    std::vector<int> held_;
    bool full_ = false;
};

// The agent binary against the development API, started from this thread.
class Agent {
public:
    Agent(const TempDir& dir, int api_port) : out_path_(dir.file("agent.out")) {
        int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        process_.start({std::string(QV_BINARY_DIR) + "/quorvanta-agent"}, out, dir.file("agent.err"),
                       std::vector<std::string>{"CONFIG_DIR=" + dir.path(),
                                                "API_URL=localhost:" + std::to_string(api_port), "LOG_LEVEL=debug",
                                                "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
        ::close(out);
    }
    // SIGTERM to the agent alone; seconds until it ended, or nullopt after `limit`.
    std::optional<double> terminate(double limit) {
        auto sent = Steady::now();
        ::kill(process_.pid(), SIGTERM);
        while (seconds_since(sent) < limit) {
            if (!process_.running()) return seconds_since(sent);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }
    std::optional<int> exit_status() const { return process_.exit_status(); }
    std::string out() const { return test::read_text(out_path_); }

private:
    std::string out_path_;
    test::ServerProcess process_;
};

// The samples (requests with a "ts") the API received.
std::vector<Json> samples(const test::DevApi& api) {
    std::vector<Json> out;
    for (auto& r : api.records())
        if (r["body"].contains("ts")) out.push_back(r["body"]);
    return out;
}

bool wait_until(const std::function<bool()>& condition, double seconds) {
    auto until = Steady::now() + std::chrono::duration<double>(seconds);
    while (Steady::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

}  // namespace

TEST(AgentShutdown, SigtermMidCycleEndsWithinThreeSecondsWhateverTheServicesAndTheApiDo) {
    // Stand-ins that never answer.
    FullListener blackhole("127.0.0.2", 80);  // ping's port
    test::HttpServer silent({}, [](const auto&, int) {
        test::Reply r = test::Reply::of(test::Reply::Kind::normal);
        r.delay = 600;
        return r;
    });
    struct Kind {
        const char* name;
        Json groups;
        std::function<bool()> waiting;  // the collector waits on its stand-in
        bool runnable;
    };
    Json pings = Json::object();
    for (int i = 0; i < 20; ++i) pings["blackhole" + std::to_string(i)] = "127.0.0.2";
    const Kind kinds[] = {
        {"20 ping targets that never finish connecting", {{"ping", pings}}, nullptr, blackhole.full()},
        {"nginx status page that accepts and never replies",
         {{"nginx", {{"status_page_url", silent.url("/status")}}}},
         [&] { return !silent.requests().empty(); }, true},
    };
    for (const Kind& kind : kinds) {
        if (!kind.runnable) {
            std::printf("[ SKIPPED  ] %s: 127.0.0.2:80 cannot be bound here\n", kind.name);
            continue;
        }
        for (bool api_answers : {true, false}) {
            SCOPED_TRACE(std::string(kind.name) + (api_answers ? ", API answers" : ", API silent"));
            TempDir dir;
            dir.write("TOKEN", "test-token");
            Json config = {{"enabled", true},
                           {"interval", 600},
                           {"request_options", {{"timeout", 5}, {"retry", 3}, {"retry_interval", 5}}},
                           {"memory", true}};
            for (auto& [key, value] : kind.groups.items()) config[key] = value;
            test::DevApiOptions o;
            o.config = config;
            test::DevApi api(o);
            Agent agent(dir, api.port());
            // The configuration has arrived and the cycle is under way.
            ASSERT_TRUE(wait_until([&] { return api.records().size() >= 1; }, 30)) << agent.out();
            if (kind.waiting) {
                ASSERT_TRUE(wait_until(kind.waiting, 30)) << agent.out();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            ASSERT_TRUE(samples(api).empty()) << "the cycle is still waiting on its stand-in";
            if (!api_answers) api.process().signal(SIGSTOP);  // accepts, never answers
            auto took = agent.terminate(5);
            if (!api_answers) api.process().signal(SIGCONT);
            ASSERT_TRUE(took.has_value()) << agent.out();
            std::printf("[ MEASURED ] %s, API %s: SIGTERM to exit %.3f s\n", kind.name,
                        api_answers ? "answers" : "silent", *took);
            EXPECT_LT(*took, 3.0) << agent.out();
            ASSERT_TRUE(agent.exit_status().has_value());
            EXPECT_TRUE(WIFEXITED(*agent.exit_status()) && WEXITSTATUS(*agent.exit_status()) == 0);
            EXPECT_NE(agent.out().find("quorvanta agent shutting down. Please wait..."), std::string::npos);
            if (api_answers) {
                // The cycle's last sample was delivered, the abandoned waits as null.
                auto got = samples(api);
                ASSERT_EQ(got.size(), 1u) << agent.out();
                EXPECT_TRUE(got[0]["memory"].is_object());
                for (auto& [key, value] : kind.groups.items()) {
                    if (key == "ping") {
                        for (auto& [region, host] : value.items()) EXPECT_TRUE(got[0]["ping_" + region].is_null());
                    } else {
                        EXPECT_TRUE(got[0].contains(key) && got[0][key].is_null()) << got[0].dump().substr(0, 500);
                    }
                }
                EXPECT_EQ(agent.out().find("Synchronizer Error"), std::string::npos) << agent.out();
            }
        }
    }
}
