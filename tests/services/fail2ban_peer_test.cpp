// needs: linux fail2ban sh fork
#include "services/fail2ban.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/debug.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "service_peers.h"

namespace qv::services {
namespace {

using test::LogLines;

// Fake fail2ban-client and sudo are /bin/sh scripts, the peer a Linux
// daemon.

// A PATH of the test's own with a `sudo` that insists on -n and then runs
// its command, and a `fail2ban-client` that either answers from files of the
// test's (name: the arguments joined by '_') or passes on to the real server.
class Fail2banTools {
public:
    Fail2banTools() {
        const std::string d = dir_.path();
        dir_.write("bin/sudo",
                   "#!/bin/sh\n"
                   "echo \"$*\" >> " + d + "/calls\n"
                   "[ \"$1\" = -n ] || exit 1\n"
                   "shift\n"
                   "[ -f " + d + "/refuse ] && { echo 'sudo: a password is required' >&2; exit 1; }\n"
                   "exec \"$@\"\n");
        std::filesystem::permissions(dir_.file("bin/sudo"), std::filesystem::perms::owner_all);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir_.file("bin") + ":/usr/bin:/bin").c_str(), 1);
    }
    ~Fail2banTools() { ::setenv("PATH", old_path_.c_str(), 1); }

    // fail2ban-client answering from files.
    void fake_client() {
        const std::string d = dir_.path();
        dir_.write("bin/fail2ban-client",
                   "#!/bin/sh\n"
                   "key=$(echo \"$*\" | tr ' ' '_')\n"
                   "[ -f " + d + "/$key.once ] && { cat " + d + "/$key.once; rm " + d + "/$key.once; exit 0; }\n"
                   "[ -f " + d + "/$key.sleep ] && sleep $(cat " + d + "/$key.sleep)\n"
                   "[ -f " + d + "/$key.err ] && { cat " + d + "/$key.err >&2; exit 255; }\n"
                   "[ -f " + d + "/$key.out ] && { cat " + d + "/$key.out; exit 0; }\n"
                   "exit 255\n");
        std::filesystem::permissions(dir_.file("bin/fail2ban-client"), std::filesystem::perms::owner_all);
    }
    // fail2ban-client talking to a server run with the configuration `conf`.
    void real_client(const std::string& conf) {
        dir_.write("bin/fail2ban-client", "#!/bin/sh\nexec /usr/bin/fail2ban-client -c " + conf + " \"$@\"\n");
        std::filesystem::permissions(dir_.file("bin/fail2ban-client"), std::filesystem::perms::owner_all);
    }
    void answer(const std::string& key, const std::string& out) { dir_.write(key + ".out", out); }
    void answer_once(const std::string& key, const std::string& out) { dir_.write(key + ".once", out); }
    void fail(const std::string& key, const std::string& err) { dir_.write(key + ".err", err); }
    void sleep(const std::string& key, int seconds) { dir_.write(key + ".sleep", std::to_string(seconds)); }
    void refuse() { dir_.write("refuse", ""); }
    void allow() { std::filesystem::remove(dir_.file("refuse")); }
    // The sudo command lines run so far, then forgotten.
    std::string take_calls() {
        std::string calls = test::read_text(dir_.file("calls"));
        dir_.write("calls", "");
        return calls;
    }

private:
    test::TempDir dir_;
    std::string old_path_;
};

class FakeFail2ban : public ::testing::Test {
protected:
    void SetUp() override {
        tools_.fake_client();
        tools_.answer("status", "Status\n|- Number of jail:\t2\n`- Jail list:\tgone, sshd\n");
        tools_.answer("status_sshd", test::read_fixture("services/fail2ban_status_sshd.txt"));
        tools_.answer("version", "1.0.2\n");
        tools_.fail("status_gone", "Sorry but the jail 'gone' does not exist\n");
    }
    Json collect() { return fail2ban_metrics_cached(cache_, clock_); }

    Fail2banTools tools_;
    Fail2banCache cache_;
    test::ManualClock clock_{1.8e9};
};

TEST_F(FakeFail2ban, RecordAndItsCommands) {
    LogLines lines("debug");
    start_log_capture();
    Json r = collect();
    auto errors = stop_log_capture();
    EXPECT_EQ(r.dump(), R"({"version":"1.0.2","jails":[{"name":"sshd","currently_failed":0,"total_failed":0,)"
                        R"("currently_banned":2,"total_banned":2,"banned_ips":["192.0.2.1","2001:db8::7"]}]})");
    // The jail whose status fails is left out, with its error line.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "fail2ban-client status gone failed: Sorry but the jail 'gone' does not exist");
    EXPECT_EQ(tools_.take_calls(),
              "-n fail2ban-client status\n-n fail2ban-client status\n-n fail2ban-client status gone\n"
              "-n fail2ban-client status sshd\n-n fail2ban-client version\n");

    // Reused for 60 seconds: nothing is run.
    clock_.advance(59.9);
    EXPECT_EQ(collect(), r);
    EXPECT_EQ(tools_.take_calls(), "");
    clock_.advance(0.1);
    tools_.answer("version", "v1.1.0\n");
    EXPECT_EQ(collect()["version"], "1.1.0");
    EXPECT_NE(tools_.take_calls(), "");

    // A wall clock set back does not freeze the record.
    clock_.advance(-3600);
    tools_.answer("version", "1.0.3\n");
    EXPECT_EQ(collect()["version"], "1.0.3");
}

// fail2ban-client's messages stay on one escaped log line.
TEST_F(FakeFail2ban, ForgedMessagesStayOnOneEscapedLine) {
    tools_.fail("status_gone", "boom\n[ERROR][thread#1] FORGED: x\x1b[31m\ry\n");
    LogLines lines("debug");
    start_log_capture();
    EXPECT_EQ(collect()["jails"].size(), 1u);
    auto errors = stop_log_capture();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "fail2ban-client status gone failed: boom\\n[ERROR][thread#1] FORGED: x\\x1b[31m\\ry");
    EXPECT_EQ(lines.count("FORGED"), 1u);
    for (const auto& line : lines.lines()) {
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
    }
}

TEST_F(FakeFail2ban, Unavailable) {
    struct Case {
        const char* what;
        std::function<void(Fail2banTools&)> setup;
    };
    const Case cases[] = {
        {"sudo refuses without a password", [](Fail2banTools& t) { t.refuse(); }},
        {"fail2ban not running", [](Fail2banTools& t) { t.fail("status", "Failed to access socket path\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        tools_.allow();
        c.setup(tools_);
        cache_ = Fail2banCache{};
        tools_.take_calls();
        LogLines lines("debug");
        start_log_capture();
        EXPECT_EQ(collect(), Json::object());
        EXPECT_TRUE(stop_log_capture().empty());
        EXPECT_TRUE(lines.contains("[DEBUG]") &&
                    lines.contains("fail2ban unavailable (not installed or no sudo permissions)"));
        EXPECT_EQ(tools_.take_calls(), "-n fail2ban-client status\n");
        // The empty record is cached as well.
        clock_.advance(30);
        EXPECT_EQ(collect(), Json::object());
        EXPECT_EQ(tools_.take_calls(), "");
        clock_.advance(60);
    }
}

TEST_F(FakeFail2ban, NoJailsAndVersionFailures) {
    LogLines lines("debug");
    tools_.answer("status", "Status\n|- Number of jail:\t0\n`- Jail list:\t\n");
    tools_.fail("version", "boom\n");
    start_log_capture();
    EXPECT_EQ(collect().dump(), R"({"version":"unknown","jails":[]})");
    EXPECT_TRUE(stop_log_capture().empty());
    EXPECT_TRUE(lines.contains("No fail2ban jails found"));
}

TEST_F(FakeFail2ban, JailListFailure) {
    // Available at the first status command, failing at the second: no jails.
    LogLines lines("debug");
    tools_.answer_once("status", "Status\n");
    tools_.fail("status", "connection lost\n");
    start_log_capture();
    EXPECT_EQ(collect().dump(), R"({"version":"1.0.2","jails":[]})");
    EXPECT_EQ(stop_log_capture(), (std::vector<std::string>{"fail2ban-client status failed: connection lost"}));
    EXPECT_TRUE(lines.contains("No fail2ban jails found"));
}

TEST_F(FakeFail2ban, AvailabilityCheckTimesOut) {
    tools_.sleep("status", 8);
    start_log_capture();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(collect(), Json::object());
    auto errors = stop_log_capture();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(7));
    EXPECT_EQ(errors, (std::vector<std::string>{"fail2ban-client availability check timed out"}));
}

// fail2ban-server with the jails sshd and recidive, two addresses banned in
// sshd (IPv4 and IPv6) and one failure seen, reached through the fake sudo.
test::SharedServer<test::Fail2banServer> fail2ban("fail2ban-server", [] { return std::make_unique<test::Fail2banServer>(); });

class Fail2banPeer : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = fail2ban.get();
        if (!server_) GTEST_SKIP() << fail2ban.skip_reason();
        tools_ = std::make_unique<Fail2banTools>();
        tools_->real_client(server_->conf());
    }
    void TearDown() override { tools_.reset(); }
    std::string own(const std::vector<std::string>& args) const { return server_->own(args); }

    test::Fail2banServer* server_ = nullptr;
    std::unique_ptr<Fail2banTools> tools_;
};

TEST_F(Fail2banPeer, MatchesWhatFail2banSays) {
    Fail2banCache cache;
    test::ManualClock clock;
    start_log_capture();
    Json r = fail2ban_metrics_cached(cache, clock);
    EXPECT_TRUE(stop_log_capture().empty());
    ASSERT_TRUE(r.contains("jails")) << r.dump();
    EXPECT_EQ(r["version"], trim(own({"version"})));
    ASSERT_EQ(r["jails"].size(), 2u) << r.dump();
    std::vector<std::string> names;
    for (const auto& jail : r["jails"]) {
        names.push_back(jail["name"]);
        EXPECT_EQ(jail, detail::parse_jail_status(jail["name"], own({"status", jail["name"]})));
    }
    EXPECT_EQ(names, detail::parse_jail_list(own({"status"})));
    const Json& sshd = r["jails"][1];
    EXPECT_EQ(sshd["name"], "sshd");
    EXPECT_EQ(sshd["currently_failed"], 1);
    EXPECT_EQ(sshd["total_failed"], 1);
    EXPECT_EQ(sshd["currently_banned"], 2);
    EXPECT_EQ(sshd["banned_ips"], Json::array({"192.0.2.1", "2001:db8::7"}));
}

// Last: the server stops. The cached record holds for its minute, then the
// record is an empty object, without an error line and without a hang.
TEST_F(Fail2banPeer, ServerStops) {
    Fail2banCache cache;
    test::ManualClock clock;
    Json before = fail2ban_metrics_cached(cache, clock);
    ASSERT_TRUE(before.contains("jails"));
    server_->stop();
    clock.advance(30);
    EXPECT_EQ(fail2ban_metrics_cached(cache, clock), before);
    clock.advance(30);
    start_log_capture();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(fail2ban_metrics_cached(cache, clock), Json::object());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(6));
    EXPECT_TRUE(stop_log_capture().empty());
}

}  // namespace
}  // namespace qv::services
