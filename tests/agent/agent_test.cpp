// needs: linux dnsmasq openssl sh fork unix-sockets root
// The agent binary as a service manager and an operator see it.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "core/json.h"
#include "support/sanitizers.h"
#include "support/http_server.h"
#include "upload/peers.h"

using namespace qv;
using qv::test::TempDir;

namespace {

std::string agent_binary() { return std::string(QV_BINARY_DIR) + "/quorvanta-agent"; }

// One run of the agent binary with its own environment; output to files.
class AgentRun {
public:
    // Runs the agent with `args`.
    AgentRun(const TempDir& dir, const std::vector<std::string>& args, std::map<std::string, std::string> env)
        : AgentRun(dir, agent_binary(), args, std::move(env)) {}
    // Runs `program` (which ends up running the agent) with `args`.
    AgentRun(const TempDir& dir, const std::string& program, const std::vector<std::string>& args,
             std::map<std::string, std::string> env)
        : out_path_(dir.file("agent.out")), err_path_(dir.file("agent.err")) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        env.emplace("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
        // Sanitizer builds: the settings of the test run reach the agent too.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(name)) env.emplace(name, v);
        std::vector<std::string> envs;
        for (auto& [k, v] : env) envs.push_back(k + "=" + v);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<char*> a, e;
            for (auto& s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            for (auto& s : envs) e.push_back(s.data());
            e.push_back(nullptr);
            ::execve(a[0], a.data(), e.data());
            _exit(127);
        }
    }
    ~AgentRun() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // Whatever the test looked for: no secret of the suite in the output.
        qv::test::expect_no_secret(out() + err(), "the agent's output");
    }
    // Exit status, or nullopt when it did not end within `seconds`.
    std::optional<int> wait(double seconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    std::optional<int> stop(double seconds) {
        signal(SIGTERM);
        return wait(seconds);
    }
    std::string out() const { return qv::test::read_text(out_path_); }
    std::string err() const { return qv::test::read_text(err_path_); }
    // Waits until standard output holds `text`.
    bool wait_for_output(const std::string& text, double seconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (out().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::string out_path_, err_path_;
    pid_t pid_ = -1;
};

// The JSON sample printed by a dry run: from the line that opens it to the
// closing brace at the start of a line.
Json printed_sample(const std::string& out) {
    auto start = out.find("] {\n");
    if (start == std::string::npos) return nullptr;
    auto end = out.find("\n}\n", start);
    return Json::parse(out.substr(start + 2, end + 2 - (start + 2)));
}

std::vector<std::string> keys(const Json& o) {
    std::vector<std::string> k;
    for (auto& [key, v] : o.items()) k.push_back(key);
    return k;
}

std::map<std::string, std::string> base_env(const TempDir& dir) { return {{"CONFIG_DIR", dir.path()}}; }

}  // namespace

TEST(AgentBinary, DryRunPrintsOneSampleAndEnds) {
    TempDir dir;
    dir.write("TOKEN", "  demo-token\n");
    AgentRun run(dir, {"--dry-run"}, base_env(dir));
    ASSERT_EQ(run.wait(60), 0) << run.out() << run.err();
    std::string out = run.out();
    EXPECT_NE(out.find("[INFO]"), std::string::npos);
    EXPECT_NE(out.find("] quorvanta agent v1.8.1\n"), std::string::npos);
    Json sample = printed_sample(out);
    ASSERT_TRUE(sample.is_object()) << out;
    auto k = keys(sample);
    std::vector<std::string> first(k.begin(), k.begin() + 8);
    EXPECT_EQ(first, (std::vector<std::string>{"version", "uname", "boot_time", "capabilities", "capability_reasons",
                                               "user_context", "machine_id", "ts"}));
    EXPECT_EQ(k[8], "load_average");
    EXPECT_EQ(k[k.size() - 2], "_telemetry");
    EXPECT_EQ(k.back(), "running_time");
    EXPECT_EQ(sample["version"], "1.8.1");
    EXPECT_EQ(keys(sample["uname"]),
              (std::vector<std::string>{"system", "node", "release", "version", "machine", "processor"}));
    EXPECT_TRUE(sample["boot_time"].is_number_float());
    EXPECT_TRUE(sample["machine_id"].is_string());
    EXPECT_FALSE(sample["_telemetry"].contains("packages_sync")) << "no uploader in a dry run";
    for (const char* key : {"load_average", "file_handles_used", "file_handles_limit", "cpu", "memory", "network"})
        EXPECT_TRUE(sample["_telemetry"].contains(key)) << key;
    // A timing line for each wrapped collector, then the shutdown line last.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[DEBUG\]\[thread#\d+\] cpu_data \(\d+ ms\): )")));
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(listening_ports \(\d+ ms\): )")));
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n\[INFO\]\[thread#\d+\] quorvanta agent shutting down\. Please wait\.\.\.\n$)")))
        << out.substr(out.size() - 200);
}

TEST(AgentBinary, TokenProblemsEndStartUpWithStatusTwo) {
    TempDir dir;
    {
        AgentRun run(dir, {"--dry-run"}, base_env(dir));
        EXPECT_EQ(run.wait(60), 2);
        EXPECT_NE(run.out().find("[ERROR]"), std::string::npos);
        EXPECT_NE(run.out().find("TOKEN file is missing"), std::string::npos);
    }
    // A TOKEN that is there but cannot serve: each ends start-up with a
    // message that says why, instead of a hang, a crash or requests that
    // fail later under another name.
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string message;
    };
    const std::string token = dir.file("TOKEN");
    const Case cases[] = {
        {"directory", [&] { std::filesystem::create_directory(token); },
         "TOKEN file " + token + " cannot be read: EISDIR"},
        {"named pipe", [&] { ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0); },
         "TOKEN file " + token + " cannot be read: not a regular file (a named pipe)"},
        {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", token); },
         "TOKEN file " + token + " cannot be read: not a regular file (a character device)"},
        {"control character", [&] { dir.write("TOKEN", "abc\x01" "def\n"); },
         "TOKEN file " + token + " cannot be used: the token holds a line break or another control character"},
        {"line break inside", [&] { dir.write("TOKEN", "abc\ndef\n"); },
         "TOKEN file " + token + " cannot be used: the token holds a line break"},
        {"huge file", [&] { dir.write("TOKEN", std::string(1 << 20, 'a')); },
         "TOKEN file " + token + " cannot be read: larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove_all(token, ec);
        c.make();
        AgentRun run(dir, {"--dry-run"}, base_env(dir));
        EXPECT_EQ(run.wait(60), 2);
        EXPECT_NE(run.out().find("[ERROR]"), std::string::npos);
        EXPECT_NE(run.out().find(c.message), std::string::npos) << run.out();
    }
}

TEST(AgentBinary, ALongTokenStartsTheAgentAndIsSentWhole) {
    // 60 KiB, within what the TOKEN file may hold.
    std::string token;
    for (int i = 0; i < 60 * 1024; ++i) token += "abcdefghijklmnopqrstuvwxyz0123456789-_."[i * 7 % 39];
    qv::test::register_secret(token);
    TempDir dir;
    dir.write("TOKEN", token + "\n");
    qv::test::HttpServer api;
    auto env = base_env(dir);
    env["API_URL"] = "localhost:" + std::to_string(api.port());
    AgentRun run(dir, {}, env);
    ASSERT_TRUE(api.wait_for(1, 30)) << run.out();
    EXPECT_EQ(api.requests()[0].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(run.stop(5), 0) << run.out();
}

TEST(AgentBinary, AnEnvFileThatCannotBeReadIsLoggedAndSkipped) {
    TempDir dir;
    dir.write("TOKEN", "t");
    ASSERT_EQ(::mkfifo(dir.file(".env").c_str(), 0600), 0);
    auto env = base_env(dir);
    env["DRY_RUN"] = "true";
    AgentRun run(dir, {}, env);
    ASSERT_EQ(run.wait(60), 0) << run.out();
    EXPECT_NE(run.out().find("Cannot read environment file " + dir.file(".env") + ": not a regular file"),
              std::string::npos)
        << run.out();
}

TEST(AgentBinary, VersionAndBadArguments) {
    TempDir dir;
    AgentRun version(dir, {"--version"}, {{"CONFIG_DIR", dir.file("does/not/exist")}});
    EXPECT_EQ(version.wait(10), 0);
    EXPECT_EQ(version.out(), "quorvanta-agent 1.8.1\n");
    AgentRun bad(dir, {"--frobnicate"}, base_env(dir));
    EXPECT_EQ(bad.wait(10), 2);
    EXPECT_NE(bad.err().find("--frobnicate"), std::string::npos);
    EXPECT_EQ(bad.out(), "");
}

TEST(AgentBinary, EnvFileFeedsTheSettings) {
    TempDir dir;
    dir.write("TOKEN", "t");
    dir.write(".env", "DRY_RUN=true\nLOG_LEVEL=error\n");
    AgentRun run(dir, {}, base_env(dir));
    ASSERT_EQ(run.wait(60), 0);
    EXPECT_TRUE(printed_sample(run.out()).is_object()) << "dry-run from the file, at debug level";
}

namespace {
// An agent running against the development API over plain HTTP on loopback.
struct LiveAgent {
    TempDir dir;
    qv::test::DevApi api;
    std::unique_ptr<AgentRun> run;
    explicit LiveAgent(Json config, std::map<std::string, std::string> extra = {})
        : api([&] {
              qv::test::DevApiOptions o;
              o.config = std::move(config);
              return o;
          }()) {
        dir.write("TOKEN", "test-token");
        auto env = base_env(dir);
        env["API_URL"] = "localhost:" + std::to_string(api.port());
        env["LOG_LEVEL"] = "debug";
        env.insert(extra.begin(), extra.end());
        run = std::make_unique<AgentRun>(dir, std::vector<std::string>{}, env);
    }
};

Json small_config(double interval) {
    return {{"enabled", true},
            {"interval", interval},
            {"request_options", {{"timeout", 2}, {"retry", 3}, {"retry_interval", 1}}},
            {"memory", true}};
}
}  // namespace

TEST(AgentBinary, SigtermDuringTheIntervalWaitEndsAtOnce) {
    LiveAgent agent(small_config(600));
    ASSERT_TRUE(agent.run->wait_for_output("Sleeping time:", 30)) << agent.run->out();
    auto sent = std::chrono::steady_clock::now();
    agent.run->signal(SIGTERM);
    EXPECT_EQ(agent.run->wait(5), 0);
    // Against a wait of 600 s; two seconds leave room for a sanitizer's exit.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(), 2.0);
    EXPECT_NE(agent.run->out().find("quorvanta agent shutting down. Please wait..."), std::string::npos);
}

TEST(AgentBinary, SigtermEndsTheAgentWithinSecondsWhateverTheApiDoes) {
    // Before any configuration has arrived the main thread fetches one
    // itself (time-out 5 s, waits of 5, 10 and 15 s): the signal must not
    // wait for that schedule, nor for a transfer in flight.
    struct Case {
        const char* name;
        std::string fault;     // of the development API; "dead": none listening
        const char* waiting;   // output that shows the agent is in that state
    };
    const Case cases[] = {
        {"API down, in the back-off", "dead", "Retrying in 5 seconds"},
        {"API silent, transfer in flight", "slow:600", "Sending request to /collect"},
        {"API slow but within the time-out", "slow:4", "Sending request to /collect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("TOKEN", "test-token");
        std::unique_ptr<qv::test::DevApi> api;
        int port = qv::test::free_port();
        if (c.fault != "dead") {
            qv::test::DevApiOptions o;
            o.fault = c.fault;
            api = std::make_unique<qv::test::DevApi>(o);
            port = api->port();
        }
        auto env = base_env(dir);
        env["API_URL"] = "localhost:" + std::to_string(port);
        env["LOG_LEVEL"] = "debug";
        AgentRun run(dir, {}, env);
        ASSERT_TRUE(run.wait_for_output(c.waiting, 30)) << run.out();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto sent = std::chrono::steady_clock::now();
        run.signal(SIGTERM);
        EXPECT_EQ(run.wait(4), 0) << run.out() << "\nstandard error:\n" << run.err();
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(), 3.0);
        EXPECT_NE(run.out().find("quorvanta agent shutting down. Please wait..."), std::string::npos);
    }
}

TEST(AgentBinary, ABrokenPipeDoesNotEndTheAgent) {
    LiveAgent agent(small_config(600));
    ASSERT_TRUE(agent.run->wait_for_output("Sleeping time:", 30));
    agent.run->signal(SIGPIPE);
    EXPECT_EQ(agent.run->wait(0.3), std::nullopt) << "still running";
    agent.run->signal(SIGTERM);
    EXPECT_EQ(agent.run->wait(5), 0);
}

TEST(AgentBinary, DisabledConfigurationQueuesConfigRequestsAndStopsAtOnce) {
    LiveAgent agent(Json{{"enabled", false}});
    // The uploader's own configuration request, then the disabled pass's request.
    for (int i = 0; i < 200 && agent.api.records().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto records = agent.api.records();
    ASSERT_GE(records.size(), 2u);
    for (auto& r : records) {
        EXPECT_EQ(r["body"]["get_config"], true);
        EXPECT_EQ(keys(r["body"]).size(), 8u);
    }
    agent.run->signal(SIGTERM);
    EXPECT_EQ(agent.run->wait(5), 0);
}

TEST(AgentBinary, SighupReprobesWithASecondBanner) {
    LiveAgent agent(small_config(1));
    ASSERT_TRUE(agent.run->wait_for_output("Sleeping time:", 30));
    std::string before = agent.run->out();
    agent.run->signal(SIGHUP);
    ASSERT_TRUE(agent.run->wait_for_output("Received SIGHUP - will refresh capabilities", 5));
    // The next pass (1 s interval) prints the banner again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    agent.run->signal(SIGTERM);
    EXPECT_EQ(agent.run->wait(10), 0);
    std::string out = agent.run->out();
    auto hup = out.find("Received SIGHUP");
    ASSERT_NE(hup, std::string::npos);
    // Whatever opens the banner appears once before the signal and again after it.
    std::string banner_start = before.substr(before.find("quorvanta agent v1.8.1\n") + 23, 20);
    EXPECT_NE(out.find(banner_start, hup), std::string::npos) << out;
}

// A service manager's notification socket of the test's own.
class NotifySocket {
public:
    NotifySocket() : path_(dir_.file("notify.sock")) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }
    // The datagrams received until `until`, or until `enough` of them came.
    std::vector<std::string> receive(std::chrono::steady_clock::time_point until, std::size_t enough = SIZE_MAX) {
        std::vector<std::string> got;
        while (got.size() < enough && std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[64];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
        }
        return got;
    }

private:
    TempDir dir_;
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(AgentBinary, ServiceManagerNotifications) {
    NotifySocket notify;
    ASSERT_TRUE(notify.bound());
    LiveAgent agent(small_config(0.2), {{"NOTIFY_SOCKET", notify.path()}});
    auto got = notify.receive(std::chrono::steady_clock::now() + std::chrono::seconds(30), 3);
    agent.run->signal(SIGTERM);
    EXPECT_EQ(agent.run->wait(10), 0);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], "READY=1");
    EXPECT_EQ(got[1], "WATCHDOG=1");
    EXPECT_EQ(got[2], "WATCHDOG=1");
}

TEST(AgentBinary, AnArmedWatchdogHearsFromTheAgentDuringALongInterval) {
    // A 60 s interval with a 0.4 s watchdog: the agent must keep telling the
    // service manager it is alive while it waits, or it would be restarted.
    NotifySocket notify;
    ASSERT_TRUE(notify.bound());
    LiveAgent agent(small_config(60), {{"NOTIFY_SOCKET", notify.path()}, {"WATCHDOG_USEC", "400000"}});
    ASSERT_TRUE(agent.run->wait_for_output("Sleeping time:", 30));
    auto got = notify.receive(std::chrono::steady_clock::now() + std::chrono::milliseconds(1500));
    agent.run->signal(SIGTERM);
    EXPECT_EQ(agent.run->wait(10), 0);
    EXPECT_GE(std::count(got.begin(), got.end(), "WATCHDOG=1"), 4) << "beats in 1.5 s of a 60 s interval";
}

namespace {
// Runs the agent in a private mount namespace where /etc/resolv.conf and the
// system trust store are the test's own, so that the agent resolves the API
// name through the test's DNS server and trusts only the test's CA.
std::vector<std::string> isolated_args(const std::string& resolv_conf, const std::string& ca_pem) {
    return {"--mount", "--propagation", "private", "/bin/sh", "-c",
            "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/ssl/certs/ca-certificates.crt && "
            "exec \"$3\"",
            "sh", resolv_conf, ca_pem, agent_binary()};
}

bool can_isolate() {
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) return false;
    if (::access("/etc/ssl/certs/ca-certificates.crt", R_OK) != 0) return false;
    return std::system("unshare --mount --propagation private true >/dev/null 2>&1") == 0;
}


}  // namespace

TEST(AgentBinary, HttpsThroughItsOwnResolverSurvivesAnOutage) {
    if (!can_isolate()) GTEST_SKIP() << "needs root and mount namespaces";
    TempDir dir;
    auto ca = qv::test::make_test_ca(dir.path(), {"api.test"});
    // A name server on port 53 of a loopback address of its own, as a
    // resolver configuration can name no other port.
    qv::test::Dnsmasq dns({"address=/api.test/127.0.0.1", "address=/api.test/::1"}, {"127.0.0.153"}, 53);
    auto resolv = dir.write("resolv.conf", "nameserver 127.0.0.153\nsearch example.invalid\n");

    qv::test::DevApiOptions o;
    o.config = small_config(0.2);
    o.tls_cert = ca.server_pem;
    o.tls_key = ca.server_key;
    auto api = std::make_unique<qv::test::DevApi>(o);
    const int port = api->port();
    dir.write("TOKEN", "test-token");
    AgentRun run(dir, "/usr/bin/unshare", isolated_args(resolv, ca.ca_pem),
                         {{"CONFIG_DIR", dir.path()}, {"API_URL", "api.test:" + std::to_string(port)},
                          {"LOG_LEVEL", "debug"}});

    auto wait_records = [&](size_t n, double seconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (api->records().size() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return api->records();
    };
    // A sanitizer build does each cycle's TLS and collection several times slower.
    auto first = wait_records(5, qv::test::SANITIZED_BUILD ? 90 : 30);
    // Standard error too: a sanitizer's report on the agent is written there.
    ASSERT_GE(first.size(), 5u) << run.out() << "\n-- standard error --\n" << run.err();
    EXPECT_EQ(first[0]["body"]["get_config"], true) << "the configuration request comes first";
    for (auto& r : first) {
        EXPECT_EQ(r["endpoint"], "/collect");
        EXPECT_TRUE(r["body"].contains("get_config") || r["body"].contains("memory")) << r.dump();
    }

    // An outage: samples pile up in the queue and are delivered afterwards.
    api.reset();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    o.port = port;
    api = std::make_unique<qv::test::DevApi>(o);
    auto after = wait_records(6, 60);
    auto status = run.stop(10);
    EXPECT_EQ(status, 0);
    std::string out = run.out();
    ASSERT_GE(after.size(), 6u) << out << "\n-- standard error --\n" << run.err();
    // Every sample the loop queued reached the API, in order, except the one
    // in flight when the server went away and those still queued at the
    // shutdown (which clears the queue).
    std::vector<double> logged;
    std::regex ts_line(R"(\n  "ts": ([0-9.e+]+),\n)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), ts_line); it != std::sregex_iterator(); ++it)
        logged.push_back(std::stod((*it)[1]));
    std::vector<double> received;
    for (auto* batch : {&first, &after})
        for (auto& r : *batch)
            if (r["body"].contains("ts")) received.push_back(r["body"]["ts"].get<double>());
    ASSERT_FALSE(received.empty());
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    size_t missing_before_last = 0;
    for (double t : logged) {
        if (t > received.back()) break;
        if (std::find(received.begin(), received.end(), t) == received.end()) ++missing_before_last;
    }
    EXPECT_LE(missing_before_last, 1u) << out;
    EXPECT_GE(logged.size(), received.size());
}

TEST(AgentBinary, AnIntervalThatIsNotAPositiveNumberMeansSixtySeconds) {
    for (Json interval : {Json("30"), Json(-5), Json(0), Json(nullptr), Json::array({10})}) {
        SCOPED_TRACE(interval.dump());
        Json config = small_config(1);
        config["interval"] = interval;
        LiveAgent agent(config);
        ASSERT_TRUE(agent.run->wait_for_output("Sleeping time:", 30)) << agent.run->out();
        agent.run->signal(SIGTERM);
        EXPECT_EQ(agent.run->wait(5), 0);
        EXPECT_TRUE(std::regex_search(agent.run->out(), std::regex(R"(Sleeping time: (59\d{3}|60000) ms)")))
            << agent.run->out();
    }
}
