// needs: linux openssl
// The policy's check of a host handed to an outside program: a name is
// resolved here and the program gets an allowed address, or nothing.
#include <gtest/gtest.h>

#include <memory>

#include "core/policy.h"
#include "net/http_client.h"
#include "net/target_policy.h"
#include "support/http_server.h"

namespace qv::net {
namespace {

// A server on 127.0.0.5, an address the tests' policies leave out.
test::HttpServerOptions canary_options() {
    test::HttpServerOptions options;
    options.listen = "127.0.0.5";
    return options;
}

class TargetPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_local_policy(std::make_shared<LocalPolicy>(LocalPolicy::from_json(
            Json::parse(R"({"allow_targets": ["127.0.0.0/8", "switch1.example"]})"))));
    }
    void TearDown() override { set_local_policy(nullptr); }
};

TEST_F(TargetPolicyTest, HostsInsideOutsideAndByName) {
    TargetPolicyScope governed;
    struct Case {
        const char* host;
        bool allowed;
        const char* connect_to;  // nullptr: not checked
    };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},
        {"192.0.2.1", false, nullptr},
        {"::1", false, nullptr},
        {"localhost", true, "127.0.0.1"},       // resolved, given as the allowed address
        {"switch1.example", true, "switch1.example"},  // listed: passed on as it is
        {"no-such-host.invalid", false, nullptr},
    };
    for (const auto& c : cases) {
        TargetCheck check = check_target(c.host);
        EXPECT_EQ(check.allowed, c.allowed) << c.host;
        if (c.allowed && c.connect_to) {
            EXPECT_EQ(check.connect_to, c.connect_to) << c.host;
        }
        if (!c.allowed) {
            EXPECT_EQ(check.error, std::string("Target ") + c.host + " not allowed by local policy");
        }
    }
}

TEST_F(TargetPolicyTest, UngovernedThreadsAndNoPolicyPassEverything) {
    EXPECT_TRUE(check_target("192.0.2.1").allowed);  // no scope: the agent's own connection
    TargetPolicyScope governed;
    EXPECT_FALSE(qv::connection_allowed("192.0.2.1"));
    {
        TargetPolicyScope own(false);
        EXPECT_TRUE(qv::connection_allowed("192.0.2.1"));
    }
    EXPECT_FALSE(qv::connection_allowed("192.0.2.1"));
    set_local_policy(nullptr);
    TargetCheck check = check_target("192.0.2.1");
    EXPECT_TRUE(check.allowed);
    EXPECT_EQ(check.connect_to, "192.0.2.1");
}

TEST_F(TargetPolicyTest, HttpRequestsOfGovernedThreadsConnectOnlyWhereThePolicyAllows) {
    test::HttpServer server;
    server.set("/", 200, "ok");
    const std::string port = std::to_string(server.port());
    set_local_policy(std::make_shared<LocalPolicy>(
        LocalPolicy::from_json(Json::parse(R"({"allow_targets": ["::1/128", "allowed.example"]})"))));

    // The agent's own requests are not governed.
    EXPECT_EQ(http_get(server.url("/"), 5).status, 200);
    EXPECT_EQ(server.connections(), 1);

    TargetPolicyScope governed;
    HttpResponse refused = http_get(server.url("/"), 5);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "Target 127.0.0.1 not allowed by local policy");
    // A name not listed that resolves outside the list is refused at its address.
    HttpResponse by_name = http_get("http://localhost:" + port + "/", 5);
    EXPECT_FALSE(by_name.ok);
    EXPECT_NE(by_name.error.find("not allowed by local policy"), std::string::npos) << by_name.error;
    EXPECT_EQ(server.connections(), 1) << "no connection was opened";

    set_local_policy(std::make_shared<LocalPolicy>(
        LocalPolicy::from_json(Json::parse(R"({"allow_targets": ["127.0.0.0/8"]})"))));
    EXPECT_EQ(http_get(server.url("/"), 5).status, 200);
    EXPECT_EQ(http_get("http://localhost:" + port + "/", 5).status, 200);
}

// User information in a URL never carries a request past the policy: the
// host checked is the one connected to, the one after the "@". A canary on
// 127.0.0.5, outside the list, records whatever reaches it.
TEST_F(TargetPolicyTest, UserInformationDoesNotLendItsNameToTheHost) {
    test::HttpServer canary(canary_options());
    canary.set("/", 200, "ok");
    const std::string at = "127.0.0.5:" + std::to_string(canary.port());
    set_local_policy(std::make_shared<LocalPolicy>(
        LocalPolicy::from_json(Json::parse(R"({"allow_targets": ["127.0.0.1/32", "localhost"]})"))));
    TargetPolicyScope governed;
    for (const std::string userinfo : {"user:pw@", "localhost:pw@", "[localhost]@", "localhost@", "localhost:1@"}) {
        HttpResponse reply = http_get("http://" + userinfo + at + "/", 5);
        EXPECT_FALSE(reply.ok) << userinfo;
        EXPECT_TRUE(reply.refused_by_policy) << userinfo << ": " << reply.error;
    }
    EXPECT_EQ(canary.connections(), 0);
    // The canary itself answers once the policy allows its address.
    set_local_policy(std::make_shared<LocalPolicy>(
        LocalPolicy::from_json(Json::parse(R"({"allow_targets": ["127.0.0.5/32"]})"))));
    EXPECT_EQ(http_get("http://user:pw@" + at + "/", 5).status, 200);
    EXPECT_EQ(canary.connections(), 1);
}

}  // namespace
}  // namespace qv::net
