#pragma once
// PostgreSQL through psql: version, connections by state, per-database
// activity and sizes, replication lag on a standby and locks by mode.
#include "core/collector.h"
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace qv::services {

inline constexpr double PSQL_TIMEOUT = 10.0;  // seconds per psql run

struct PostgresqlOptions {
    std::string host = "localhost";
    std::string port = "5432";  // an integer or a text in the configuration
    std::string user = "postgres";
    std::string password;       // given to psql as PGPASSWORD when not empty
    std::string database = "postgres";
    // Not configurable: the address the local policy's check resolved `host`
    // to, given to psql as libpq's "hostaddr" so that it connects there and
    // nowhere else (empty: psql resolves `host` itself).
    std::string hostaddr;

    // From the `postgresql` group's configuration object; fails (OptionError)
    // on an unknown member or a member of the wrong type.
    static PostgresqlOptions from_json(const Json& options);
};

namespace detail {
// One value in libpq's connection-string form: in single quotes, with every
// backslash and single quote escaped by a backslash. psql is given the
// database as "dbname=" and this, so that a configured name holding "host="
// or "user=" stays a database name.
std::string conninfo_value(std::string_view value);

// Runs one statement; psql's standard output trimmed, or nullopt (after a
// debug line) when psql fails, times out or is missing.
std::optional<std::string> run_psql_query(const std::string& query, const PostgresqlOptions& options);

// The parsers of the statements' outputs (unaligned, tuples only). They throw
// when a count or size column is not an integer.
Json parse_connection_stats(const std::string& output);
Json parse_database_stats(const std::string& output);   // list of database entries
Json parse_database_sizes(const std::string& output);   // name -> bytes
Json parse_locks_count(const std::string& output);      // mode -> count, then total
}  // namespace detail

// The `postgresql` value, or null.
Json postgresql_metrics(const PostgresqlOptions& options = {});

extern const CollectorDescriptor POSTGRESQL_COLLECTOR;

}  // namespace qv::services
