/*
 * Checks the pure text side of the PostgreSQL collector: no server is contacted here. Literal
 * strings and one recorded fixture, shaped as pipe-separated rows, go into the detail parsers, and
 * the resulting Json is compared either field by field or through dump(), which also pins key
 * order. The remaining tests cover how options are read from configuration and how a value is
 * quoted for a connection string. The tests share no state, so they can run in any order.
 */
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

namespace qv::services {
namespace {

using test::LogLines;

TEST(PostgresqlParse, ConnectionsByState) {
    // The walsender row is not one of the reported states, so it adds no key and stays out of the
    // total: 3 + 5 + 1 = 9, not 11. States absent from the input still appear as 0.
    Json c = detail::parse_connection_stats("active|3\nidle|5\nidle in transaction (aborted)|1\nwalsender|2");
    EXPECT_EQ(c.dump(),
              R"({"active":3,"idle":5,"idle_in_transaction":0,"idle_in_transaction_aborted":1,)"
              R"("fastpath_function_call":0,"disabled":0,"total":9})");
    // Blanks around a count are tolerated and a line without a pipe is skipped, whereas a count
    // that is not a number throws.
    EXPECT_EQ(detail::parse_connection_stats("fastpath function call| 2 \nno pipe here")["fastpath_function_call"], 2);
    EXPECT_ANY_THROW(detail::parse_connection_stats("active|x"));
}

// Real output of the database statement (psql -t -A) on PostgreSQL 15.
TEST(PostgresqlParse, DatabaseRows) {
    Json dbs = detail::parse_database_stats(test::read_fixture("services/psql_database_stats.txt"));
    ASSERT_EQ(dbs.size(), 2u);
    EXPECT_EQ(dbs[0]["name"], "postgres");
    std::vector<std::string> keys;
    for (auto it = dbs[0].begin(); it != dbs[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "connections", "xact_commit", "xact_rollback", "blks_read",
                                              "blks_hit", "cache_hit_ratio", "tup_returned", "tup_fetched",
                                              "tup_inserted", "tup_updated", "tup_deleted", "conflicts", "deadlocks"}));

    struct Case {
        const char* row;
        double ratio;
    };
    // The ratio is 100 * hit / (read + hit), rounded to two decimals: read 10 and hit 90 give 90,
    // read 1 and hit 2 give 66.67. With no blocks at all, or with empty fields, the result is 100
    // instead of a division by zero.
    for (const Case& c : {Case{"a|1|2|3|10|90|0|0|0|0|0|0|0", 90.0}, Case{"a|1|2|3|0|0|0|0|0|0|0|0|0", 100.0},
                          Case{"a|1|2|3|||0|0|0|0|0|0|0", 100.0}, Case{"a|0|0|0|1|2|0|0|0|0|0|0|0", 66.67}}) {
        SCOPED_TRACE(c.row);
        Json one = detail::parse_database_stats(c.row);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_DOUBLE_EQ(one[0]["cache_hit_ratio"].get<double>(), c.ratio);
    }
    // Short rows and rows without a name are passed over; a count that is not
    // an integer fails.
    EXPECT_TRUE(detail::parse_database_stats("a|1|2|3|4|5|6|7|8|9|10|11\n|1|2|3|4|5|6|7|8|9|10|11|12").empty());
    // The row has all 13 fields, so the throw comes from the x and not from the row's length.
    EXPECT_ANY_THROW(detail::parse_database_stats("a|1|2|3|x|5|6|7|8|9|10|11|12"));
}

TEST(PostgresqlParse, SizesAndLocks) {
    EXPECT_EQ(detail::parse_database_sizes("app|8000000\npostgres|7500000\n|5").dump(), R"({"app":8000000,"postgres":7500000})");
    EXPECT_ANY_THROW(detail::parse_database_sizes("app|big"));
    EXPECT_EQ(detail::parse_locks_count("AccessShareLock|4\nRowExclusiveLock|2").dump(),
              R"({"AccessShareLock":4,"RowExclusiveLock":2,"total":6})");
}

TEST(PostgresqlOptionsTest, FromConfiguration) {
    // The port may be a number or text in the configuration but is held as text.
    auto o = PostgresqlOptions::from_json(Json::parse(R"({"host": "db", "port": 5433, "user": "mon", "database": "app"})"));
    EXPECT_EQ(o.host, "db");
    EXPECT_EQ(o.port, "5433");
    EXPECT_EQ(o.user, "mon");
    EXPECT_EQ(o.database, "app");
    EXPECT_EQ(PostgresqlOptions::from_json(Json::parse(R"({"port": "6543"})")).port, "6543");
    EXPECT_THROW(PostgresqlOptions::from_json(Json::parse(R"({"sslmode": "require"})")), OptionError);
    EXPECT_THROW(PostgresqlOptions::from_json(Json::parse(R"({"password": 5})")), OptionError);
}

TEST(PostgresqlConninfo, ValuesAreQuotedByLibpqRules) {
    const std::pair<const char*, const char*> cases[] = {
        {"postgres", "'postgres'"},
        {"", "''"},
        {"host=evil port=1 user=x options='-c a=b'", "'host=evil port=1 user=x options=\\'-c a=b\\''"},
        {"a\\'b", "'a\\\\\\'b'"},
        {"end\\", "'end\\\\'"},
    };
    for (const auto& [value, quoted] : cases) EXPECT_EQ(detail::conninfo_value(value), quoted) << value;
}

}  // namespace
}  // namespace qv::services
