// needs: linux postgresql openssl fork
// The collectors that connect to a configured host, with the local policy in
// force, against a canary on 127.0.0.5 (outside the allowed list) that
// records whatever connects to it: nothing in the configuration lends an
// allowed name to another address.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/json.h"
#include "core/policy.h"
#include "services/caddy.h"
#include "services/docker.h"
#include "services/nginx.h"
#include "services/postgresql.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/secret_scan.h"

namespace qv::services {
namespace {

// A server on 127.0.0.5, an address the tests' policies leave out.
test::HttpServerOptions canary_options() {
    test::HttpServerOptions options;
    options.listen = "127.0.0.5";
    return options;
}

class PolicyCanary : public ::testing::Test {
protected:
    void SetUp() override {
        set_local_policy(std::make_shared<LocalPolicy>(LocalPolicy::from_json(
            Json::parse(R"({"allow_targets": ["127.0.0.1/32", "localhost", "db.internal"]})"))));
        // Each path answers 200 with a body, so a null result in the tests is not the effect of an
        // error status from the canary.
        canary_.set("/nginx_status", 200, "Active connections: 1\nserver accepts handled requests\n 1 1 1\n"
                                          "Reading: 0 Writing: 1 Waiting: 0\n");
        canary_.set("/config/", 200, "{}");
        canary_.set("/version", 200, "{}");
        canary_.set("/containers/json", 200, "[]");
    }
    void TearDown() override { set_local_policy(nullptr); }
    std::string at() const { return "127.0.0.5:" + std::to_string(canary_.port()); }

    // Built with the fixture object, before SetUp runs, so the port that at() reads is already
    // known there.
    test::HttpServer canary_{canary_options()};
    TargetPolicyScope governed_;
};

TEST_F(PolicyCanary, UserInformationInACollectorsUrlReachesNothingOutsideThePolicy) {
    test::register_secret("hunter2");
    // Captured down to debug level, so the search for the password at the end covers the most
    // detailed lines too.
    test::LogLines lines("debug");
    for (const std::string userinfo : {"user:hunter2@", "localhost:hunter2@", "[db.internal]@", "localhost@"}) {
        EXPECT_TRUE(nginx_metrics({"http://" + userinfo + at() + "/nginx_status"}).is_null()) << userinfo;
        EXPECT_TRUE(caddy_metrics({"http://" + userinfo + at()}).is_null()) << userinfo;
        DockerCollector docker;
        // The Docker collector reports a refused host as an empty object, where the other two
        // return null.
        EXPECT_EQ(docker.docker_containers("tcp://" + userinfo + at()), Json::object()) << userinfo;
        // A null result alone could also follow a connection that failed later; the count shows
        // that none was opened.
        EXPECT_EQ(canary_.connections(), 0) << userinfo;
    }
    EXPECT_TRUE(lines.contains("not allowed by local policy"));
    for (const auto& line : lines.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

TEST_F(PolicyCanary, APostgresqlHostListIsRefusedBeforePsqlStarts) {
    // Without psql a null result would prove nothing about the refusal.
    if (!std::filesystem::exists("/usr/bin/psql")) GTEST_SKIP() << "psql is not installed";
    test::register_secret("hunter2");
    test::LogLines lines("debug");
    const std::string port = std::to_string(canary_.port());
    struct Case {
        std::string host, port;
    };
    // libpq takes comma-separated lists and tries the entries in turn, so a first entry that
    // fails, such as a missing socket directory, would lead on to 127.0.0.5. The last case has a
    // list in the port alone.
    const Case cases[] = {
        {"/nonexistent,127.0.0.5", port},
        {"localhost,127.0.0.5", port},
        {"/nonexistent", port + "," + port},
    };
    for (const auto& c : cases) {
        PostgresqlOptions options;
        options.host = c.host;
        options.port = c.port;
        options.user = "monitor";
        options.password = "hunter2";
        EXPECT_TRUE(postgresql_metrics(options).is_null()) << c.host << " " << c.port;
        EXPECT_EQ(canary_.connections(), 0) << c.host << " " << c.port;
    }
    // Ties the null results to the refusal of lists, not to a failed login or an unreachable
    // server.
    EXPECT_TRUE(lines.contains("name one server, not a list"));
    for (const auto& line : lines.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

}  // namespace
}  // namespace qv::services
