// needs: linux postgresql openssl sh fork
#include "services/postgresql.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <memory>
#include <thread>

#include "core/debug.h"
#include "core/options.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "agent/collectors.h"
#include "service_peers.h"
#include "support/http_server.h"

namespace qv::services {
namespace {

using test::LogLines;

// The fake psql is a /bin/sh script, the peers are Linux servers.

// A psql stand-in on a PATH of the test's own: it records each call and
// answers every statement from a file of the test's.
class FakePsql : public ::testing::Test {
protected:
    void SetUp() override {
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        const std::string d = dir_.path();
        dir_.write("bin/psql",
                   "#!/bin/sh\n"
                   "for last; do :; done\n"
                   "case \"$last\" in\n"
                   "  *server_version*) n=version ;; *pg_stat_activity*) n=connections ;;\n"
                   "  *pg_stat_database*) n=databases ;; *pg_database_size*) n=sizes ;;\n"
                   "  *pg_is_in_recovery*) n=standby ;; *lag_seconds*) n=lag ;; *pg_locks*) n=locks ;;\n"
                   "esac\n"
                   "echo $n >> " + d + "/calls\n"
                   "[ $n = version ] && printf '%s\\n' \"$@\" > " + d + "/argv && echo \"${PGPASSWORD-unset}\" > " + d + "/pgpassword\n"
                   "[ -f " + d + "/$n.err ] && { cat " + d + "/$n.err >&2; exit 2; }\n"
                   "[ -f " + d + "/$n.out ] && cat " + d + "/$n.out\n"
                   "exit 0\n");
        std::filesystem::permissions(dir_.file("bin/psql"), std::filesystem::perms::owner_all);
        ::setenv("PATH", (dir_.file("bin") + ":/usr/bin:/bin").c_str(), 1);
        answer("version", "15.10 (Debian 15.10-0+deb12u1)\n");
        answer("standby", "f\n");
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
    void answer(const std::string& step, const std::string& out) { dir_.write(step + ".out", out); }
    void fail(const std::string& step, const std::string& err) { dir_.write(step + ".err", err); }
    std::string calls() const { return test::read_text(dir_.file("calls")); }

    test::TempDir dir_;
    std::string old_path_;
};

TEST_F(FakePsql, ArgumentsAndPasswordOnlyInTheChildsEnvironment) {
    ::unsetenv("PGPASSWORD");
    PostgresqlOptions o;
    o.host = "db.example";
    o.port = "5433";
    o.password = "pg-secret";
    test::register_secret(o.password);
    Json r = postgresql_metrics(o);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r.dump(), R"({"version":"15.10","is_replica":false})");
    EXPECT_EQ(test::read_text(dir_.file("argv")),
              "-h\ndb.example\n-p\n5433\n-U\npostgres\n-d\ndbname='postgres'\n-t\n-A\n-c\nSHOW server_version;\n");
    EXPECT_EQ(test::read_text(dir_.file("pgpassword")), "pg-secret\n");
    EXPECT_EQ(std::getenv("PGPASSWORD"), nullptr);
    // A primary: the lag statement is never run.
    EXPECT_EQ(calls(), "version\nconnections\ndatabases\nsizes\nstandby\nlocks\n");

    o.password = "";
    postgresql_metrics(o);
    EXPECT_EQ(test::read_text(dir_.file("pgpassword")), "unset\n");
}

TEST_F(FakePsql, StandbyLag) {
    answer("standby", "t\n");
    answer("lag", "12.5\n");
    Json r = postgresql_metrics();
    EXPECT_EQ(r["replication_lag_seconds"], 12.5);
    EXPECT_EQ(r["is_replica"], true);
    // No transaction replayed yet: the lag statement yields an empty output.
    answer("lag", "\n");
    r = postgresql_metrics();
    EXPECT_FALSE(r.contains("replication_lag_seconds"));
    EXPECT_EQ(r["is_replica"], false);
}

TEST_F(FakePsql, FullRecordInKeyOrder) {
    answer("connections", "active|1\nidle|2\n");
    answer("databases", "app|2|100|1|10|90|5|5|1|1|1|0|1\npostgres|1|50|0|0|0|5|5|0|0|0|0|0\n");
    answer("sizes", "app|8000\npostgres|7000\n");
    answer("locks", "AccessShareLock|4\nRowExclusiveLock|2\n");
    Json r = postgresql_metrics();
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "connections", "databases", "total_xact_commit",
                                              "total_xact_rollback", "total_deadlocks", "cache_hit_ratio",
                                              "database_sizes", "total_size", "is_replica", "locks"}));
    EXPECT_EQ(r["connections"]["total"], 3);
    EXPECT_EQ(r["total_xact_commit"], 150);
    EXPECT_EQ(r["total_deadlocks"], 1);
    EXPECT_EQ(r["cache_hit_ratio"], 90.0);
    EXPECT_EQ(r["total_size"], 15000);
    EXPECT_EQ(r["locks"]["total"], 6);
}

TEST_F(FakePsql, FailuresStayAtDebugLevel) {
    LogLines lines("debug");
    // A failing statement after the version leaves its part out.
    fail("locks", "ERROR:  permission denied\n");
    start_log_capture();
    Json r = postgresql_metrics();
    EXPECT_TRUE(stop_log_capture().empty());
    EXPECT_FALSE(r.contains("locks"));
    EXPECT_TRUE(lines.contains("[DEBUG]") && lines.contains("psql error: ERROR:  permission denied"));

    // The version statement failing: null and nothing else is tried.
    fail("version", "psql: error: connection to server failed: fe_sendauth: no password supplied\n");
    dir_.write("calls", "");
    start_log_capture();
    EXPECT_TRUE(postgresql_metrics().is_null());
    EXPECT_TRUE(stop_log_capture().empty());
    EXPECT_TRUE(lines.contains("Cannot connect to PostgreSQL"));
    EXPECT_EQ(calls(), "version\n");
}

TEST_F(FakePsql, BadCountFailsTheRecordWithAnErrorLine) {
    answer("sizes", "app|lots\n");
    start_log_capture();
    EXPECT_TRUE(postgresql_metrics().is_null());
    auto errors = stop_log_capture();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error collecting PostgreSQL metrics: ", 0), 0u);
}

TEST_F(FakePsql, MissingPsql) {
    LogLines lines("debug");
    ::setenv("PATH", dir_.file("nothing-here").c_str(), 1);
    EXPECT_TRUE(postgresql_metrics().is_null());
    EXPECT_TRUE(lines.contains("psql command not found"));
}

const char* const PASSWORD = "pg pass'word";

test::SharedServer<test::PostgresServer> postgres("PostgreSQL 15", [] {
    test::register_secret(PASSWORD);
    test::register_secret("wrong pass'word");
    auto server = std::make_unique<test::PostgresServer>(PASSWORD);
    server->psql("CREATE DATABASE traffic");
    server->psql("CREATE TABLE t(x int); INSERT INTO t SELECT generate_series(1, 1000); SELECT count(*) FROM t;",
                 "traffic");
    return server;
});

class PostgresPeer : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = postgres.get();
        if (!server_) GTEST_SKIP() << postgres.skip_reason();
    }
    static PostgresqlOptions options(const std::string& password) {
        PostgresqlOptions o;
        o.host = "127.0.0.1";
        o.port = std::to_string(server_->port());
        o.password = password;
        return o;
    }
    static inline test::PostgresServer* server_ = nullptr;
};

TEST_F(PostgresPeer, MatchesWhatTheServerSays) {
    const size_t sessions_before = test::count_lines(server_->log(), "connection authorized");
    Json r = postgresql_metrics(options(PASSWORD));
    ASSERT_TRUE(r.is_object()) << r.dump();
    // One session per statement: six on a primary.
    EXPECT_EQ(test::count_lines(server_->log(), "connection authorized") - sessions_before, 6u);

    std::string version = trim(server_->psql("SHOW server_version;"));
    EXPECT_EQ(r["version"], version.substr(0, version.find(' ')));
    EXPECT_EQ(r["is_replica"], false);
    EXPECT_FALSE(r.contains("replication_lag_seconds"));

    ASSERT_TRUE(r.contains("databases"));
    std::vector<std::string> names;
    for (const auto& db : r["databases"]) names.push_back(db["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"postgres", "traffic"}));
    const Json& traffic = r["databases"][1];
    EXPECT_GE(traffic["tup_inserted"].get<int64_t>(), 1000);
    EXPECT_GT(r["total_xact_commit"].get<int64_t>(), 0);

    for (const std::string db : {"postgres", "traffic"}) {
        int64_t size = std::stoll(server_->psql("SELECT pg_database_size('" + db + "')"));
        EXPECT_NEAR(static_cast<double>(r["database_sizes"][db].get<int64_t>()), static_cast<double>(size), 65536.0);
    }
    EXPECT_EQ(r["total_size"], r["database_sizes"]["postgres"].get<int64_t>() + r["database_sizes"]["traffic"].get<int64_t>());
    // The lock statement's own session holds an AccessShareLock.
    EXPECT_GE(r["locks"]["AccessShareLock"].get<int64_t>(), 1);
    EXPECT_GE(r["connections"]["active"].get<int64_t>(), 1);
}

TEST_F(PostgresPeer, RefusedPasswordIsNullAndNeverLogged) {
    LogLines lines("debug");
    start_log_capture();
    EXPECT_TRUE(postgresql_metrics(options("")).is_null());
    EXPECT_TRUE(postgresql_metrics(options("wrong pass'word")).is_null());
    EXPECT_TRUE(stop_log_capture().empty());
    EXPECT_TRUE(lines.contains("fe_sendauth: no password supplied"));
    EXPECT_TRUE(lines.contains("password authentication failed for user"));
    EXPECT_TRUE(postgresql_metrics(options(PASSWORD)).is_object());
    for (const auto& line : lines.lines()) {
        EXPECT_EQ(line.find("pass'word"), std::string::npos) << line;
    }
}

TEST_F(PostgresPeer, UnreachableServerIsNullWithDebugLinesOnly) {
    LogLines lines("debug");
    auto o = options(PASSWORD);
    o.port = std::to_string(test::free_port());
    start_log_capture();
    EXPECT_TRUE(postgresql_metrics(o).is_null());
    EXPECT_TRUE(stop_log_capture().empty());
    EXPECT_TRUE(lines.contains("Cannot connect to PostgreSQL"));
}

// The password through the registry: not in the log at debug level, not in
// the timing line, not in telemetry.
TEST_F(PostgresPeer, PasswordNeverReachesTelemetryOrTimingLines) {
    LogLines lines("debug");
    set_timing_enabled(true);
    Json telemetry_all = Json::array();
    for (const std::string& password : {std::string(PASSWORD), std::string("wrong pass'word")}) {
        Json config = {{"postgresql",
                        {{"host", "127.0.0.1"}, {"port", server_->port()}, {"password", password}}}};
        Json sample = Json::object(), telemetry = Json::object();
        collect_metrics(config, sample, telemetry, Json::object());
        EXPECT_EQ(sample["postgresql"].is_object(), password == PASSWORD) << sample.dump();
        telemetry_all.push_back(telemetry);
    }
    set_timing_enabled(false);
    EXPECT_TRUE(lines.contains("postgresql_metrics ("));
    EXPECT_EQ(telemetry_all.dump().find("pass'word"), std::string::npos);
    for (const auto& line : lines.lines()) EXPECT_EQ(line.find("pass'word"), std::string::npos) << line;
}

// The database setting is a name: one holding "host=", "port=" and "user="
// asks the configured server for a database of that name and never connects
// to the port it names; a name with quotes and backslashes is read as it is.
TEST_F(PostgresPeer, DatabaseIsANameNeverAConnectionString) {
    test::HttpServer elsewhere;
    LogLines lines("debug");
    auto o = options(PASSWORD);
    o.database = "host=127.0.0.1 port=" + std::to_string(elsewhere.port()) + " user=intruder options='-c x=y'";
    start_log_capture();
    EXPECT_TRUE(postgresql_metrics(o).is_null());
    EXPECT_TRUE(stop_log_capture().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(elsewhere.connections(), 0);
    EXPECT_TRUE(lines.contains("database \"" + o.database + "\" does not exist")) << lines.all();
    EXPECT_NE(server_->log().find("database \"" + o.database + "\" does not exist"), std::string::npos);

    const std::string odd = "odd 'db\\ x=1";
    server_->psql("DROP DATABASE IF EXISTS \"" + odd + "\"");
    server_->psql("CREATE DATABASE \"" + odd + "\"");
    o.database = odd;
    Json r = postgresql_metrics(o);
    server_->psql("DROP DATABASE \"" + odd + "\"");
    ASSERT_TRUE(r.is_object()) << lines.all();
    EXPECT_TRUE(r["database_sizes"].contains(odd)) << r.dump();
}

// psql's messages quote the database name: a forged one stays on one
// escaped line.
TEST_F(PostgresPeer, PsqlMessagesStayOnOneEscapedLine) {
    LogLines lines("debug");
    auto o = options(PASSWORD);
    o.database = "boom\n[ERROR][thread#1] FORGED: x\x1b[31m\ry";
    EXPECT_TRUE(postgresql_metrics(o).is_null());
    EXPECT_EQ(lines.count("FORGED"), 1u) << lines.all();
    EXPECT_TRUE(lines.contains("boom\\n[ERROR][thread#1] FORGED: x\\x1b[31m\\ry")) << lines.all();
    for (const auto& line : lines.lines()) {
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
    }
}

// Last of the suite: the server stops. Null and debug lines only, at once.
TEST_F(PostgresPeer, ServerStops) {
    server_->stop();
    LogLines lines("debug");
    start_log_capture();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(postgresql_metrics(options(PASSWORD)).is_null());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_TRUE(stop_log_capture().empty());
    EXPECT_TRUE(lines.contains("Cannot connect to PostgreSQL"));
}

}  // namespace
}  // namespace qv::services
