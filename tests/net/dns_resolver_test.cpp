// needs: linux dnsmasq fork root
// net::DnsResolver against a real name server (dnsmasq on loopback).
#include "net/dns_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <mutex>

#include "core/debug.h"
#include "support/log_capture.h"
#include "support/shared_server.h"
#include "upload/peers.h"

namespace qv {
namespace {

using net::DnsResolver;
using test::Dnsmasq;
using test::ScopedDnsServers;
using test::TempDir;
using ::testing::HasSubstr;

// A UDP socket on loopback that takes queries and never answers.
class SilentServer {
public:
    // Binding without a port lets the system choose one, and getsockname then reads it back. The
    // bound socket matters: queries are queued by the kernel instead of being refused, so a client
    // has to wait for its own time limit.
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot bind a UDP socket");
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() { close(fd_); }
    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
    // Number of queries that arrived.
    int drain() const {
        // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop. Reading
        // removes the queries, so a second call counts only those that came later.
        int n = 0;
        char buf[1500];
        while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) ++n;
        return n;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The steady clock is used so that a change of the system time cannot distort the measured limits.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

test::SharedServer<Dnsmasq> dnsmasq("dnsmasq", [] {
    // The records added here give each test a name of its own kind: several addresses, one family
    // only, alias chains, and an address that differs from the hosts file.
    auto records = Dnsmasq::default_records();
    records.insert(records.end(), {
                                      "address=/multi.test/192.0.2.1",
                                      "address=/multi.test/192.0.2.2",
                                      "address=/multi.test/192.0.2.3",
                                      "address=/v4only.test/192.0.2.7",
                                      "host-record=target.test,127.0.0.5,::5",
                                      "cname=alias.test,target.test",
                                      "cname=alias2.test,alias.test",
                                      // dnsmasq holds no records for api.test itself
                                      // (address= lines), so this alias leads nowhere.
                                      "cname=dangling.test,api.test",
                                      // /etc/hosts says 127.0.0.1
                                      "host-record=localhost,127.0.0.9",
                                  });
    return std::make_unique<Dnsmasq>(records);
});

class DnsResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before each test because one of them lowers the output to "warn" and leaves it so;
        // the others look for info lines.
        set_log_level("info");
        dns_ = dnsmasq.get();
        // Skipping in SetUp keeps the test body from running, so the bodies may use dns_ without a
        // null check.
        if (!dns_) GTEST_SKIP() << dnsmasq.skip_reason();
    }

    static inline Dnsmasq* dns_ = nullptr;
};

struct LookupCase {
    std::string name;
    std::string type;
    // An empty optional means that the look-up must give null, which is different from an empty
    // list of addresses.
    std::optional<std::vector<std::string>> expected;
};

TEST_F(DnsResolverTest, AnswersFromTheNameServer) {
    ScopedDnsServers use(dns_->servers());
    const std::vector<LookupCase> cases = {
        {"api.test", "A", std::vector<std::string>{"127.0.0.1"}},
        {"api.test", "AAAA", std::vector<std::string>{"::1"}},
        {"api.test.", "A", std::vector<std::string>{"127.0.0.1"}},  // already absolute
        {"API.Test", "A", std::vector<std::string>{"127.0.0.1"}},
        {"alias.test", "A", std::vector<std::string>{"127.0.0.5"}},
        {"alias2.test", "AAAA", std::vector<std::string>{"::5"}},  // a chain of two aliases
        {"other.test", "A", std::nullopt},                        // NXDOMAIN
        {"v4only.test", "AAAA", std::nullopt},                    // no record of that type
        {"dangling.test", "A", std::nullopt},                     // alias without addresses
        {"nowhere.example", "A", std::nullopt},                   // refused: no upstream
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.type);
        // The whole list is compared, so an alias must yield just the final address: alias2.test
        // leads to alias.test, then target.test, and the result is "::5" without the names passed
        // on the way.
        EXPECT_EQ(DnsResolver(c.name).resolve(c.type), c.expected);
    }
}

TEST_F(DnsResolverTest, ReturnsEveryAddressOfTheAnswer) {
    ScopedDnsServers use(dns_->servers());
    auto got = DnsResolver("multi.test").resolve("A");
    ASSERT_TRUE(got.has_value());
    auto sorted = *got;
    // A name server may return the addresses in any order, so they are sorted before the
    // comparison.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
}

TEST_F(DnsResolverTest, FailuresAreLoggedAtInfoAndGiveNull) {
    ScopedDnsServers use(dns_->servers());
    {
        test::LogLines logs{std::nullopt};
        EXPECT_EQ(DnsResolver("other.test").resolve("A"), std::nullopt);
        // A failed look-up must write one line, not one per attempt.
        ASSERT_EQ(logs.lines().size(), 1u) << logs.all();
        // MatchesRegex has to match the entire line. The prefix, thread tag, name and type are
        // fixed, while the reason at the end may be any non-empty text.
        EXPECT_THAT(logs.lines()[0], ::testing::MatchesRegex(
                                         R"(\[INFO\]\[thread#[0-9]+\] DNS error resolving other\.test A: .+)"));
    }
    {
        // Info lines are not errors: nothing reaches a collector's telemetry.
        start_log_capture();
        test::LogLines logs{std::nullopt};
        EXPECT_EQ(DnsResolver("other.test").resolve("AAAA"), std::nullopt);
        // The capture is stopped after the failed look-up and must have collected nothing, though
        // the line checked next did reach the log.
        EXPECT_TRUE(stop_log_capture().empty());
        EXPECT_THAT(logs.all(), HasSubstr("DNS error resolving other.test AAAA: "));
    }
    {
        set_log_level("warn");
        test::LogLines logs{std::nullopt};
        EXPECT_EQ(DnsResolver("other.test").resolve("A"), std::nullopt);
        // At "warn" the line is suppressed, but the look-up still gives null: the level changes
        // the output, not the result.
        EXPECT_EQ(logs.lines().size(), 0u) << logs.all();
    }
}

TEST_F(DnsResolverTest, NameIsAbsoluteWhateverTheSearchList) {
    TempDir dir;
    // With search domains applied, "api" would become api.test.
    std::string conf = dir.write("resolv.conf", "search test\noptions ndots:5\nnameserver 127.0.0.1\n");
    // The search list would turn "api" into a name that exists, so null shows that it was not
    // applied. With ndots:5, "api.test" has too few dots to be tried as it stands first, and it
    // must still resolve directly.
    ScopedDnsServers use(dns_->servers(), conf);
    EXPECT_EQ(DnsResolver("api").resolve("A"), std::nullopt);
    EXPECT_EQ(DnsResolver("api.test").resolve("A"), (std::vector<std::string>{"127.0.0.1"}));
}

TEST_F(DnsResolverTest, HostsFileIsNotConsulted) {
    // /etc/hosts gives localhost 127.0.0.1 (and maybe ::1); the name server
    // has 127.0.0.9 and no IPv6 address for it.
    ASSERT_THAT(test::read_text("/etc/hosts"), HasSubstr("localhost"));
    ScopedDnsServers use(dns_->servers());
    EXPECT_EQ(DnsResolver("localhost").resolve("A"), (std::vector<std::string>{"127.0.0.9"}));
    test::LogLines logs{std::nullopt};
    // Even if the hosts file has ::1, the result must be null, since the server holds no IPv6
    // address for the name.
    EXPECT_EQ(DnsResolver("localhost").resolve("AAAA"), std::nullopt);
    EXPECT_THAT(logs.all(), HasSubstr("DNS error resolving localhost AAAA: "));
}

TEST_F(DnsResolverTest, SilentServerGivesNullWithinTheTimeLimit) {
    SilentServer silent;
    ScopedDnsServers use(silent.server());
    test::LogLines logs{std::nullopt};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DnsResolver("api.test").resolve("A", 1.0), std::nullopt);
    double took = seconds_since(start);
    // The lower bound shows that the resolver did wait for an answer, with a tenth of a second of
    // tolerance; the upper one leaves slack for a busy machine.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0);
    EXPECT_GE(silent.drain(), 1);  // it was asked
    EXPECT_THAT(logs.all(), HasSubstr("DNS error resolving api.test A: "));
}

TEST_F(DnsResolverTest, OneTimeLimitCoversEveryServerAndRetry) {
    SilentServer a, b;
    // Both servers stay silent, so the 1.5 s has to be shared by all attempts on both instead of
    // starting anew for each.
    ScopedDnsServers use(a.server() + "," + b.server());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DnsResolver("api.test").resolve("AAAA", 1.5), std::nullopt);
    double took = seconds_since(start);
    EXPECT_GE(took, 1.4);
    EXPECT_LT(took, 3.5);
}

TEST_F(DnsResolverTest, MovesOnToTheNextServerWithinTheTimeLimit) {
    SilentServer silent;
    // The silent server is listed first, so an answer requires moving past it. The drain below
    // confirms that it was asked and not just skipped.
    ScopedDnsServers use(silent.server() + "," + dns_->servers());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DnsResolver("api.test").resolve("A", 5.0), (std::vector<std::string>{"127.0.0.1"}));
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_GE(silent.drain(), 1);
}

TEST_F(DnsResolverTest, RefusingServerFailsFast) {
    // Nothing listens on the port: the query is refused at once instead of
    // waiting for the time limit.
    int port = test::free_port();
    ScopedDnsServers use("127.0.0.1:" + std::to_string(port));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DnsResolver("api.test").resolve("A", 5.0), std::nullopt);
    // Ending before 4 s under a limit of 5 s shows that the failure came from the refusal and not
    // from the limit.
    EXPECT_LT(seconds_since(start), 4.0);
}

TEST_F(DnsResolverTest, ReadsTheServersOfTheResolverConfiguration) {
    // The resolver configuration names no port, so this needs a name server on
    // port 53 of a spare loopback address.
    const std::string addr = "127.53.0.1";
    if (geteuid() != 0) GTEST_SKIP() << "binding port 53 needs root";
    std::unique_ptr<Dnsmasq> dns;
    try {
        // Port 53 may be taken or the server may not start; the constructor then throws, and the
        // test is skipped, not failed.
        dns = std::make_unique<Dnsmasq>(Dnsmasq::default_records(), std::vector<std::string>{addr}, 53);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no name server on " << addr << ":53: " << e.what();
    }
    TempDir dir;
    std::string conf = dir.write("resolv.conf", "# test\nnameserver " + addr + "\n");
    // The path is set on the class and not on one resolver, so it would outlast this test. The
    // check that follows is non-fatal, which ensures that the resetting call after it is reached.
    DnsResolver::set_resolv_conf(conf);
    EXPECT_EQ(DnsResolver("api.test").resolve("AAAA"), (std::vector<std::string>{"::1"}));
    DnsResolver::set_resolv_conf("");
}

TEST_F(DnsResolverTest, ChangedResolverConfigurationIsTakenUpAtTheNextLookUp) {
    // A thread keeps its resolver set up between look-ups: a configuration
    // file changed on disk, either way, must still be read again.
    if (geteuid() != 0) GTEST_SKIP() << "binding port 53 needs root";
    // The two servers give different addresses for one name, so the answer tells which
    // configuration was read. The addresses have equal length, which keeps the file size the same
    // after the change.
    const std::string first_addr = "127.53.0.2", second_addr = "127.53.0.3";
    std::unique_ptr<Dnsmasq> first, second;
    try {
        auto records = Dnsmasq::default_records();
        records.push_back("address=/moved.test/192.0.2.10");
        first = std::make_unique<Dnsmasq>(records, std::vector<std::string>{first_addr}, 53);
        // Only the last record is replaced, so the second server differs from the first in the
        // address of moved.test alone.
        records.back() = "address=/moved.test/192.0.2.20";
        second = std::make_unique<Dnsmasq>(records, std::vector<std::string>{second_addr}, 53);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no name servers on port 53: " << e.what();
    }
    struct Case {
        const char* how;
        std::function<void(const std::string& path, const std::string& text)> write;
    };
    const std::vector<Case> cases = {
        {"rewritten in place", [](const std::string& path, const std::string& text) {
             // The temporary stream is closed at the end of the statement, so the text is on its
             // way to the file before the next look-up. Truncating keeps the same file and changes
             // its content and time.
             std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
         }},
        {"a new file renamed over it", [](const std::string& path, const std::string& text) {
             // Writing beside the file and renaming puts a different file under the same path, the
             // other way in which a configuration is commonly replaced.
             std::ofstream(path + ".new", std::ios::binary) << text;
             // A fatal assertion in a lambda leaves only the lambda; the test goes on, and the
             // look-up after the change would then fail as well.
             ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        TempDir dir;
        const std::string conf = dir.write("resolv.conf", "nameserver " + first_addr + "\n");
        DnsResolver::set_resolv_conf(conf);
        // This look-up is needed for more than its result: it makes the current thread set up its
        // resolver from the first configuration, so that there is something to renew.
        EXPECT_EQ(DnsResolver("moved.test").resolve("A"), (std::vector<std::string>{"192.0.2.10"}));
        // The same size: only the modification time (or the file) tells the change.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.write(conf, "nameserver " + second_addr + "\n");
        EXPECT_EQ(DnsResolver("moved.test").resolve("A"), (std::vector<std::string>{"192.0.2.20"}));
        DnsResolver::set_resolv_conf("");
    }
}

TEST_F(DnsResolverTest, ParallelLookupsDoNotInterfere) {
    ScopedDnsServers use(dns_->servers());
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed and nothing is reallocated.
    std::vector<std::optional<std::vector<std::string>>> results(8);
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = DnsResolver(i % 2 ? "api.test" : "alias.test").resolve(i % 4 < 2 ? "A" : "AAAA"); });
    // Joining before the results are read makes the threads' writes visible here.
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < results.size(); ++i) {
        std::string want = i % 2 ? (i % 4 < 2 ? "127.0.0.1" : "::1") : (i % 4 < 2 ? "127.0.0.5" : "::5");
        EXPECT_EQ(results[i], (std::vector<std::string>{want})) << i;
    }
}

TEST(DnsResolverArguments, RejectsOtherRecordTypes) {
    // An unsupported type is a caller's mistake and throws, while a failed look-up gives null. The
    // test stands outside the fixture, so it runs without a name server.
    EXPECT_THROW(DnsResolver("api.test").resolve("MX"), std::invalid_argument);
}

}  // namespace
}  // namespace qv
