// needs: linux fork root
// The agent binary under the operator's local policy (policy.json in the
// configuration directory): with only loopback allowed, a configuration that
// names other hosts for every kind of target makes no connection outside
// loopback, as the process's own sockets show, and the sample says why; a
// denied collector group is reported as a missing capability; SIGHUP reads
// the policy again; the dry run's banner shows what the policy denies.
//
// The process's sockets and children are seen through test_libs/connect_log.so
// (LD_PRELOAD), which appends every connect(), every send with an address and
// every program started to the file named by QV_CONNECT_LOG. The agent's
// command runner takes LD_PRELOAD away from its children, so they are judged
// by their command lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "upload/peers.h"

using namespace qv;
using qv::test::TempDir;

namespace {

constexpr const char* REFUSAL = "not allowed by local policy";
constexpr const char* POLICY_REASON = "disabled by local policy";

#define SKIP_UNLESS_ROOT()                                                                      \
    do {                                                                                        \
        if (::geteuid() != 0) GTEST_SKIP() << "the policy file must be owned by root: run as root"; \
    } while (0)

// Writes policy.json as an operator would: owned by root, mode 0600.
void write_policy(const TempDir& dir, const std::string& text, mode_t mode = 0600, uid_t owner = 0) {
    std::string path = dir.write("policy.json", text);
    ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// One line of the connection log.
struct Attempt {
    std::string call;     // connect, sendto, sendmsg, sendmmsg
    std::string family;   // inet, inet6, unix, family-N
    std::string address;
    int port = 0;
};

// The file connect_log.so appends to.
class ConnectLog {
public:
    explicit ConnectLog(const TempDir& dir) : path_(dir.file("connect.log")) {}
    const std::string& path() const { return path_; }
    void clear() const { std::ofstream(path_, std::ios::trunc).flush(); }

    std::vector<Attempt> attempts() const {
        std::vector<Attempt> out;
        for (const auto& words : lines())
            if (words.size() >= 3 && words[0] != "exec") {
                Attempt a{words[0], words[1], words[2]};
                if (words.size() >= 4) a.port = std::atoi(words[3].c_str());
                out.push_back(a);
            }
        return out;
    }
    // The command lines of the programs started (program, then arguments).
    std::vector<std::vector<std::string>> programs() const {
        std::vector<std::vector<std::string>> out;
        for (auto words : lines())
            if (!words.empty() && words[0] == "exec") out.emplace_back(words.begin() + 1, words.end());
        return out;
    }
    std::string text() const { return test::read_text(path_); }

private:
    std::vector<std::vector<std::string>> lines() const {
        std::vector<std::vector<std::string>> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) w.push_back(word);
            if (!w.empty()) out.push_back(std::move(w));
        }
        return out;
    }
    std::string path_;
};

bool is_loopback(const Attempt& a) {
    if (a.family == "inet") return a.address.rfind("127.", 0) == 0;
    if (a.family == "inet6") return a.address == "::1" || a.address.rfind("::ffff:127.", 0) == 0;
    return true;  // unix and netlink sockets stay on the host
}

// The name servers of /etc/resolv.conf: looking a configured name up is not
// a connection to it.
std::set<std::string> name_servers() {
    std::set<std::string> out;
    std::istringstream in(test::read_text("/etc/resolv.conf"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key, value;
        if (words >> key >> value && key == "nameserver") out.insert(value);
    }
    return out;
}

// The attempts that left loopback, one per line, for a failure message.
std::string outside_loopback(const ConnectLog& log) {
    const std::set<std::string> resolvers = name_servers();
    std::string out;
    for (const Attempt& a : log.attempts()) {
        if (is_loopback(a) || (a.port == 53 && resolvers.count(a.address))) continue;
        out += a.call + " " + a.family + " " + a.address + " " + std::to_string(a.port) + "\n";
    }
    return out;
}

bool connected_to(const ConnectLog& log, const std::string& address, int port) {
    for (const Attempt& a : log.attempts())
        if (a.call == "connect" && a.address == address && a.port == port) return true;
    return false;
}

std::string agent_binary() { return std::string(QV_BINARY_DIR) + "/quorvanta-agent"; }
std::string connect_log_library() { return std::string(QV_BINARY_DIR) + "/test_libs/connect_log.so"; }

// The agent binary with connect_log.so preloaded; SIGTERM and SIGKILL on
// destruction.
class Agent {
public:
    Agent(const TempDir& dir, const ConnectLog& log, const std::vector<std::string>& args,
          std::map<std::string, std::string> env)
        : out_path_(dir.file("agent.out")) {
        env["CONFIG_DIR"] = dir.path();
        env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
        env["QV_CONNECT_LOG"] = log.path();
        env["LD_PRELOAD"] = connect_log_library();
        for (const char* name : {"UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(name)) env.emplace(name, v);
        // A sanitizer's runtime would refuse to come after the preloaded library.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
        std::vector<std::string> argv{agent_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envs;
        for (auto& [k, v] : env) envs.push_back(k + "=" + v);
        int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        process_.start(argv, out, dir.file("agent.err"), envs);
        ::close(out);
    }
    void signal(int sig) const { ::kill(process_pid(), sig); }
    // SIGTERM; the exit status when the agent ended within `seconds`.
    std::optional<int> stop(double seconds) {
        signal(SIGTERM);
        return wait(seconds);
    }
    std::optional<int> wait(double seconds) {
        if (!test::wait_until([&] { return !process_.running(); }, seconds)) return std::nullopt;
        auto status = process_.exit_status();
        if (!status) return std::nullopt;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    }
    std::string out() const { return test::read_text(out_path_); }
    bool wait_for_output(const std::string& text, double seconds) const {
        return test::wait_until([&] { return out().find(text) != std::string::npos; }, seconds);
    }

private:
    pid_t process_pid() const { return const_cast<test::ServerProcess&>(process_).pid(); }
    std::string out_path_;
    test::ServerProcess process_;
};

// The samples (requests with a "ts") the API received, in order.
std::vector<Json> samples(const test::DevApi& api) {
    std::vector<Json> out;
    for (auto& r : api.records())
        if (r["body"].is_object() && r["body"].contains("ts")) out.push_back(r["body"]);
    return out;
}

// The telemetry errors of `key` in `sample`, joined by new lines.
std::string errors_of(const Json& sample, const std::string& key) {
    std::string out;
    const Json& telemetry = sample["_telemetry"];
    if (!telemetry.contains(key) || !telemetry[key].contains("errors")) return out;
    for (const Json& e : telemetry[key]["errors"]) out += e.get<std::string>() + "\n";
    return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

test::DevApiOptions api_with(Json config) {
    test::DevApiOptions o;
    o.config = std::move(config);
    return o;
}

}  // namespace

TEST(AgentUnderPolicy, OnlyLoopbackIsReachedWhateverTheConfigurationNamesAndTheSampleSaysWhy) {
    SKIP_UNLESS_ROOT();
    TempDir dir;
    dir.write("TOKEN", "test-token");
    write_policy(dir, R"({"allow_targets": ["127.0.0.0/8"], "deny_collectors": ["docker"], "send_packages": false})");
    ConnectLog log(dir);
    const int redis_port = test::free_port();
    // Every kind of target, outside the allowed network: address literals of
    // both families, and names that resolve outside it without asking a name
    // server ("3221225985" is 192.0.2.1 to getaddrinfo, a name to the policy).
    // The allowed controls: Redis on localhost, a ping of localhost.
    Json config = {
        {"enabled", true},
        {"interval", 1},
        {"request_options", {{"timeout", 2}, {"retry", 1}, {"retry_interval", 1}}},
        {"memory", true},
        {"ping",
         {{"v4", "192.0.2.1"}, {"v6", "2001:db8::7"}, {"number", "3221225985"}, {"local", "localhost"}}},
        {"snmp_targets",
         {{{"device_id", "v4"}, {"ip", "192.0.2.2"}},
          {{"device_id", "number"}, {"ip", "3221225986"}},
          {{"device_id", "v6"}, {"ip", "2001:db8::2"}}}},
        {"redis", {{"port", redis_port}}},
        {"postgresql", {{"host", "192.0.2.3"}, {"port", 5432}, {"user", "monitor"}, {"database", "postgres"}}},
        {"nginx", {{"status_page_url", "http://192.0.2.4/"}}},
        {"caddy", {{"admin_api_url", "http://3221225989:2019"}}},
        {"docker", {{"socket_url", "tcp://192.0.2.6:2375"}}},
        {"proxmox", {{"host", "192.0.2.8"}, {"token_id", "monitor@pve!agent"}, {"token_secret", "x"}}},
        {"packages", {{"scan", true}}},
    };
    test::DevApi api(api_with(config));
    Agent agent(dir, log, {}, {{"API_URL", "localhost:" + std::to_string(api.port())}, {"LOG_LEVEL", "debug"}});
    ASSERT_TRUE(test::wait_until([&] { return samples(api).size() >= 2; }, 60)) << agent.out();
    EXPECT_EQ(agent.stop(10), 0) << agent.out();
    const std::vector<Json> got = samples(api);
    const Json& first = got.front();

    // The process's own sockets: loopback only. The controls show that the
    // log sees the agent's connections and that allowed targets are reached.
    EXPECT_EQ(outside_loopback(log), "") << log.text();
    EXPECT_TRUE(connected_to(log, "127.0.0.1", api.port())) << log.text();
    EXPECT_TRUE(connected_to(log, "127.0.0.1", redis_port)) << "Redis on localhost is allowed\n" << log.text();
    EXPECT_TRUE(connected_to(log, "127.0.0.1", 80)) << "the ping of localhost is allowed\n" << log.text();
    // No outside program was handed a refused host (nor, for SNMP and psql,
    // started at all: every target they had was refused).
    for (const auto& program : log.programs()) {
        std::string line;
        for (const auto& word : program) line += word + " ";
        for (const char* refused : {"192.0.2.", "2001:db8:", "3221225"}) EXPECT_FALSE(contains(line, refused)) << line;
        for (const char* tool : {"snmpget", "snmpbulkwalk", "psql"})
            EXPECT_FALSE(contains(program[0], tool)) << line;
    }

    // The sample says why, per collector.
    const std::pair<const char*, const char*> refused[] = {
        {"ping_v4", "Target 192.0.2.1 not allowed by local policy"},
        {"ping_v6", "Target 2001:db8::7 not allowed by local policy"},
        {"ping_number", "Target 3221225985 not allowed by local policy"},
        {"postgresql", "Target 192.0.2.3 not allowed by local policy"},
        {"nginx", "Target 192.0.2.4 not allowed by local policy"},
        {"caddy", "Target 3221225989 not allowed by local policy"},
    };
    for (const auto& [key, text] : refused) {
        EXPECT_TRUE(first.contains(key) && first[key].is_null()) << key;
        EXPECT_TRUE(contains(errors_of(first, key), text)) << key << ": " << first["_telemetry"].dump();
    }
    const Json& devices = first["snmp_metrics"]["devices"];
    ASSERT_EQ(devices.size(), 3u) << first["snmp_metrics"].dump();
    const std::map<std::string, std::string> device_refusals = {
        {"v4", "Target 192.0.2.2 not allowed by local policy"},
        {"number", "Target 3221225986 not allowed by local policy"},
        {"v6", "Target 2001:db8::2 not allowed by local policy"}};
    for (const Json& device : devices)
        EXPECT_EQ(device["error"]["message"], device_refusals.at(device["device_id"].get<std::string>()))
            << device.dump();
    // The allowed controls failed for their own reasons, not the policy's.
    EXPECT_FALSE(contains(errors_of(first, "ping_local"), REFUSAL)) << errors_of(first, "ping_local");
    EXPECT_FALSE(contains(errors_of(first, "redis"), REFUSAL)) << errors_of(first, "redis");
    EXPECT_TRUE(contains(errors_of(first, "redis"), "ECONNREFUSED")) << errors_of(first, "redis");

    // The denied group is a missing capability with the policy's reason.
    for (const Json& sample : got) {
        EXPECT_EQ(sample["capabilities"]["docker"], false);
        EXPECT_EQ(sample["capability_reasons"]["docker"], POLICY_REASON);
        EXPECT_TRUE(!sample.contains("docker") || sample["docker"].is_null());
        EXPECT_EQ(sample["capabilities"]["memory"], true);
        EXPECT_TRUE(sample["memory"].is_object());
    }
    EXPECT_TRUE(contains(agent.out(), "[-] Docker (disabled by local policy)")) << agent.out();
    // send_packages false: the inventory never leaves the host.
    for (auto& r : api.records()) EXPECT_NE(r["endpoint"], "/packages");
}

TEST(AgentUnderPolicy, SighupReadsThePolicyAgainWhileTheAgentRuns) {
    SKIP_UNLESS_ROOT();
    TempDir dir;
    dir.write("TOKEN", "test-token");
    ConnectLog log(dir);
    Json config = {{"enabled", true},
                   {"interval", 1},
                   {"request_options", {{"timeout", 2}, {"retry", 1}, {"retry_interval", 1}}},
                   {"memory", true},
                   {"ping", {{"near", "127.0.0.2"}, {"here", "127.0.0.1"}}}};
    test::DevApi api(api_with(config));
    Agent agent(dir, log, {}, {{"API_URL", "localhost:" + std::to_string(api.port())}, {"LOG_LEVEL", "debug"}});

    // No policy: everything the configuration names is reached.
    ASSERT_TRUE(test::wait_until([&] { return samples(api).size() >= 1; }, 60)) << agent.out();
    EXPECT_TRUE(connected_to(log, "127.0.0.2", 80)) << log.text();
    EXPECT_EQ(samples(api).front()["capabilities"]["memory"], true);

    // A tighter policy, read on SIGHUP.
    write_policy(dir, R"({"allow_targets": ["127.0.0.1/32"], "deny_collectors": ["memory"]})");
    agent.signal(SIGHUP);
    ASSERT_TRUE(agent.wait_for_output("Local policy loaded from " + dir.file("policy.json"), 10)) << agent.out();
    log.clear();  // the policy is in force from here on
    auto follows = [](const Json& s) { return s["capability_reasons"].value("memory", "") == POLICY_REASON; };
    auto count_following = [&] {
        std::size_t n = 0;
        for (const Json& s : samples(api)) n += follows(s);
        return n;
    };
    ASSERT_TRUE(test::wait_until([&] { return count_following() >= 2; }, 30)) << agent.out();
    const std::size_t before_removal = samples(api).size();
    EXPECT_FALSE(connected_to(log, "127.0.0.2", 80)) << log.text();
    EXPECT_TRUE(connected_to(log, "127.0.0.1", 80)) << "the allowed target is still reached\n" << log.text();
    EXPECT_TRUE(contains(agent.out(), "[-] Memory (disabled by local policy)")) << agent.out();

    // The file removed: the next SIGHUP lifts the policy.
    ASSERT_EQ(::unlink(dir.file("policy.json").c_str()), 0);
    agent.signal(SIGHUP);
    ASSERT_TRUE(agent.wait_for_output("Local policy " + dir.file("policy.json") + " removed", 10)) << agent.out();
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto all = samples(api);
            return all.size() > before_removal && all.back()["capabilities"]["memory"] == true;
        },
        30))
        << agent.out();
    EXPECT_EQ(agent.stop(10), 0) << agent.out();

    // The samples follow the policy from the first one taken under it: none
    // goes back to the loose policy until it is removed.
    auto got = samples(api);
    bool under_policy = false;
    std::size_t checked = 0;
    for (std::size_t i = 0; i < before_removal; ++i) {
        const Json& s = got[i];
        if (follows(s)) under_policy = true;
        if (!under_policy) {
            EXPECT_FALSE(contains(errors_of(s, "ping_near"), REFUSAL)) << i;
            continue;
        }
        ++checked;
        EXPECT_TRUE(follows(s)) << i << ": " << s["capability_reasons"].dump();
        EXPECT_EQ(s["capabilities"]["memory"], false) << i;
        EXPECT_TRUE(!s.contains("memory") || s["memory"].is_null()) << i;
        EXPECT_TRUE(contains(errors_of(s, "ping_near"), "Target 127.0.0.2 not allowed by local policy")) << i;
        EXPECT_FALSE(contains(errors_of(s, "ping_here"), REFUSAL)) << i;
    }
    EXPECT_GE(checked, 2u);
    EXPECT_TRUE(got.back()["memory"].is_object());
    EXPECT_FALSE(got.back()["capability_reasons"].contains("memory"));
}

TEST(AgentUnderPolicy, DryRunBannerShowsWhatThePolicyDenies) {
    SKIP_UNLESS_ROOT();
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> policy;  // writes policy.json, or nothing
        std::vector<std::string> rows;               // banner rows expected
        std::vector<std::string> absent;             // text that must not be printed
    };
    const Case cases[] = {
        {"no policy file", [](const TempDir&) {},
         {"[-] Docker (requires docker group)", "[+] Snmp", "[+] Memory"},
         {POLICY_REASON, "Local policy"}},
        {"deny_collectors",
         [](const TempDir& d) { write_policy(d, R"({"deny_collectors": ["docker", "snmp"]})"); },
         {"Local policy loaded from ", "[-] Docker (disabled by local policy)", "[-] Snmp (disabled by local policy)",
          "[+] Memory", "\"snmp\": \"disabled by local policy\""},
         {"requires docker group"}},
        {"allow_collectors",
         [](const TempDir& d) { write_policy(d, R"({"allow_collectors": ["cpu", "memory"]})"); },
         {"[+] Cpu", "[+] Memory", "[-] Snmp (disabled by local policy)", "[-] Network (disabled by local policy)"},
         {"[+] Snmp", "[+] Network"}},
        // Refused files: one line, and the agent runs without a policy.
        {"malformed", [](const TempDir& d) { write_policy(d, R"({"deny_collectors": ["snmp"])"); },
         {"refused: not valid JSON", "running without a local policy", "[+] Snmp"},
         {POLICY_REASON}},
        {"unknown member", [](const TempDir& d) { write_policy(d, R"({"deny": ["snmp"]})"); },
         {"refused: unknown member 'deny'", "[+] Snmp"},
         {POLICY_REASON}},
        {"writable by everyone",
         [](const TempDir& d) { write_policy(d, R"({"deny_collectors": ["snmp"]})", 0666); },
         {"refused: ", "[+] Snmp"},
         {POLICY_REASON}},
        {"owned by another account",
         [](const TempDir& d) { write_policy(d, R"({"deny_collectors": ["snmp"]})", 0600, 65534); },
         {"refused: ", "[+] Snmp"},
         {POLICY_REASON}},
        {"larger than 64 KiB",
         [](const TempDir& d) {
             write_policy(d, "{\"deny_collectors\": [\"snmp\"" + std::string(70000, ' ') + "]}");
         },
         {"refused: larger than 65536 bytes", "[+] Snmp"},
         {POLICY_REASON}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("TOKEN", "test-token");
        c.policy(dir);
        ConnectLog log(dir);
        Agent agent(dir, log, {"--dry-run"}, {});
        ASSERT_EQ(agent.wait(60), 0) << agent.out();
        const std::string out = agent.out();
        for (const auto& row : c.rows) EXPECT_TRUE(contains(out, row)) << row << "\n" << out;
        for (const auto& text : c.absent) EXPECT_FALSE(contains(out, text)) << text << "\n" << out;
    }
}
