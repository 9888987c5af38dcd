/*
 * Runs a fixed series of queries, one psql process each, and assembles the answers into one JSON
 * record. postgresql_metrics checks the host first, then uses the version query as the test of the
 * connection and gives up with null if it brings nothing. After that, a query that fails does not
 * stop the ones behind it. run_psql_query returns trimmed text, which the parsers in detail split
 * at newlines and "|". An exception from a parser ends in the handler of postgresql_metrics and
 * costs the whole record.
 */
#include "services/postgresql.h"

#include <stdexcept>
#include <vector>

#include "core/debug.h"
#include "core/options.h"
#include "core/subprocess_utils.h"
#include "core/text.h"
#include "core/tool_run.h"
#include "net/target_policy.h"
#include "services/common.h"

namespace qv::services {
namespace {

// Bytes of psql's messages (and of parse errors quoting its output) that
// reach a log line.
constexpr std::size_t LOGGED_BYTES = 1024;

const char* const VERSION_QUERY = "SHOW server_version;";

// Background processes can have a null state in pg_stat_activity; the WHERE clause keeps them out
// of the counts.
const char* const CONNECTIONS_QUERY = R"(
        SELECT state, count(*)
        FROM pg_stat_activity
        WHERE state IS NOT NULL
        GROUP BY state;
    )";

// The column order is a contract with DATABASE_COLUMNS: after datname, each column lands in the
// member at the same position, with numbackends stored as "connections". A change here also needs
// that array, BLKS_READ, BLKS_HIT and the column count in parse_database_stats to follow.
const char* const DATABASES_QUERY = R"(
        SELECT
            datname,
            numbackends,
            xact_commit,
            xact_rollback,
            blks_read,
            blks_hit,
            tup_returned,
            tup_fetched,
            tup_inserted,
            tup_updated,
            tup_deleted,
            conflicts,
            deadlocks
        FROM pg_stat_database
        WHERE datname NOT LIKE 'template%'
        ORDER BY datname;
    )";

const char* const SIZES_QUERY = R"(
        SELECT datname, pg_database_size(datname) as size
        FROM pg_database
        WHERE datname NOT LIKE 'template%'
        ORDER BY datname;
    )";

const char* const STANDBY_QUERY = "SELECT pg_is_in_recovery();";

// On an idle primary the time since the last replayed transaction keeps growing although the
// standby has everything, so equal receive and replay positions count as a lag of 0.
const char* const LAG_QUERY = R"(
        SELECT
            CASE
                WHEN pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn() THEN 0
                ELSE EXTRACT(EPOCH FROM now() - pg_last_xact_replay_timestamp())
            END AS lag_seconds;
    )";

const char* const LOCKS_QUERY = R"(
        SELECT mode, count(*)
        FROM pg_locks
        GROUP BY mode;
    )";

constexpr const char* CONNECTION_STATES[] = {
    "active", "idle", "idle_in_transaction", "idle_in_transaction_aborted", "fastpath_function_call", "disabled"};

// Database entry columns after the name, in statement order.
constexpr const char* DATABASE_COLUMNS[] = {"connections", "xact_commit",  "xact_rollback", "blks_read",
                                            "blks_hit",    "tup_returned", "tup_fetched",   "tup_inserted",
                                            "tup_updated", "tup_deleted",  "conflicts",     "deadlocks"};
// Indexes into DATABASE_COLUMNS and the parsed values, not into a row, where the name in front
// moves each column one further.
constexpr size_t BLKS_READ = 3;
constexpr size_t BLKS_HIT = 4;  // the entry's cache_hit_ratio follows it

// A database that has read no blocks counts as 100, which also avoids dividing by zero. 950 hits
// and 50 reads give 95.0.
double hit_ratio(int64_t hits, int64_t reads) {
    if (hits + reads == 0) return 100.0;
    return round_decimal(static_cast<double>(hits) / static_cast<double>(hits + reads) * 100.0, 2);
}

// The "|"-separated rows of an output: every line that holds a "|".
std::vector<std::vector<std::string>> rows(const std::string& output) {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : split(output, '\n'))
        if (line.find('|') != std::string::npos) out.push_back(split(line, '|'));
    return out;
}

// Name -> integer from the two-column rows; a row with an empty name is
// passed over when `skip_empty_names`.
Json name_counts(const std::string& output, bool skip_empty_names) {
    Json out = Json::object();
    for (const auto& row : rows(output)) {
        if (row.size() < 2) continue;
        std::string name = trim(row[0]);
        if (skip_empty_names && name.empty()) continue;
        out[name] = to_int(row[1]);
    }
    return out;
}

// Each member must already be an integer, so call this before anything else is added to the
// object.
int64_t sum(const Json& object) {
    int64_t total = 0;
    for (const auto& v : object) total += v.get<int64_t>();
    return total;
}

}  // namespace

PostgresqlOptions PostgresqlOptions::from_json(const Json& options) {
    reject_unknown_options(options, {"host", "port", "user", "password", "database"}, "postgresql_metrics");
    PostgresqlOptions out;
    // Options that passed the check above without being an object leave every default in place.
    if (!options.is_object()) return out;
    read_text_option(options, "host", "postgresql_metrics", out.host);
    read_text_option(options, "user", "postgresql_metrics", out.user);
    read_text_option(options, "password", "postgresql_metrics", out.password);
    read_text_option(options, "database", "postgresql_metrics", out.database);
    // The number 5432 and the text "5432" both end as the text "5432", since psql takes the port
    // as an argument; a null keeps the default.
    if (auto it = options.find("port"); it != options.end() && !it->is_null()) {
        if (it->is_number_integer()) out.port = std::to_string(it->get<int64_t>());
        else if (it->is_string()) out.port = it->get<std::string>();
        else
            throw OptionError("postgresql_metrics() option 'port' must be an integer or a text, not " +
                              std::string(it->type_name()));
    }
    return out;
}

// Quotes a value for a libpq connection string: it's becomes 'it\'s', and a backslash is doubled.
// Inside the quotes, spaces and "=" stay part of the value, so a database named "a host=b" cannot
// set a second parameter.
std::string detail::conninfo_value(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

// No value means that psql could not be run, timed out or exited non-zero; an empty text means
// that the query ran and returned nothing.
std::optional<std::string> detail::run_psql_query(const std::string& query, const PostgresqlOptions& options) {
    ToolRunOptions run;
    run.timeout = PSQL_TIMEOUT;
    Environment env = get_clean_env();
    // The password lives only in the child's environment.
    if (!options.password.empty()) env["PGPASSWORD"] = options.password;
    run.env = std::move(env);
    ToolOutput result;
    try {
        // The parsers rely on -t and -A, which give bare rows separated by "|" without headings or
        // padding. hostaddr travels in the connection string because psql has no option of its own
        // for it; libpq then connects to that address and keeps the host name for authentication.
        result = run_tool({"psql", "-h", options.host, "-p", options.port, "-U", options.user, "-d",
                           "dbname=" + detail::conninfo_value(options.database) +
                               (options.hostaddr.empty() ? "" : " hostaddr=" + detail::conninfo_value(options.hostaddr)),
                           "-t", "-A", "-c", query},
                          run);
    } catch (const ToolError& e) {
        switch (e.kind) {
            case ToolError::Kind::not_found: log("psql command not found", LogLevel::debug); break;
            case ToolError::Kind::timed_out: log("psql query timed out", LogLevel::debug); break;
            default: log("Error running psql: " + log_safe(e.what(), LOGGED_BYTES), LogLevel::debug); break;
        }
        return std::nullopt;
    }
    if (result.returncode != 0) {
        // The password is removed before the text is cut to LOGGED_BYTES, since one split by the
        // cut would no longer match.
        log("psql error: " + log_safe(redact(trim(result.err), {options.password}), LOGGED_BYTES), LogLevel::debug);
        return std::nullopt;
    }
    return trim(result.out);
}

Json detail::parse_connection_stats(const std::string& output) {
    Json out = Json::object();
    for (const char* state : CONNECTION_STATES) out[state] = 0;
    for (const auto& row : rows(output)) {
        if (row.size() < 2) continue;
        std::string state;
        // Turns the server's names into the member names: "idle in transaction (aborted)" becomes
        // "idle_in_transaction_aborted".
        for (char c : trim(row[0])) {
            if (c == ' ') state += '_';
            else if (c != '(' && c != ')') state += c;
        }
        int64_t count = to_int(row[1]);
        // A state outside CONNECTION_STATES is dropped, so it is missing from the total as well.
        if (out.contains(state)) out[state] = count;
    }
    // Since C++17 the right side of an assignment is evaluated first, so sum runs before "total"
    // exists. The other order would hand it a null member.
    out["total"] = sum(out);
    return out;
}

Json detail::parse_database_stats(const std::string& output) {
    Json out = Json::array();
    for (auto row : rows(output)) {
        // 13 is the name plus the 12 entries of DATABASE_COLUMNS; a shorter row would be read past
        // its end below.
        if (row.size() < 13) continue;
        for (auto& column : row) column = trim(column);
        if (row[0].empty()) continue;
        int64_t values[std::size(DATABASE_COLUMNS)];
        // row[0] is the name, so value i comes from column i + 1. An empty column, as psql prints
        // a null, counts as 0.
        for (size_t i = 0; i < std::size(DATABASE_COLUMNS); ++i)
            values[i] = row[i + 1].empty() ? 0 : to_int(row[i + 1]);
        Json entry = Json::object();
        entry["name"] = row[0];
        for (size_t i = 0; i < std::size(DATABASE_COLUMNS); ++i) {
            entry[DATABASE_COLUMNS[i]] = values[i];
            if (i == BLKS_HIT) entry["cache_hit_ratio"] = hit_ratio(values[BLKS_HIT], values[BLKS_READ]);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

Json detail::parse_database_sizes(const std::string& output) { return name_counts(output, true); }

Json detail::parse_locks_count(const std::string& output) {
    // Rows with an empty mode are kept here, unlike for the database sizes, so the total includes
    // their locks.
    Json out = name_counts(output, false);
    const int64_t total = sum(out);
    out["total"] = total;
    return out;
}

Json postgresql_metrics(const PostgresqlOptions& configured) {
    // A copy, because hostaddr is filled in below while the configured options stay as they are.
    PostgresqlOptions options = configured;
    try {
        // psql reads a comma in host or port as a list of servers to try in
        // turn: only one host is checked here, so only one is passed on.
        if (options.host.find(',') != std::string::npos || options.port.find(',') != std::string::npos) {
            log("postgresql_metrics() options 'host' and 'port' name one server, not a list", LogLevel::error);
            return nullptr;
        }
        // A host that is a socket directory is local; any other goes through
        // the local policy's check once, before psql is started at all.
        if (!options.host.empty() && options.host.front() != '/') {
            net::TargetCheck target = net::check_target(options.host);
            if (!target.allowed) {
                log(target.error, LogLevel::error);
                return nullptr;
            }
            // Fixes the address that was checked, so the psql runs below connect there and do not
            // resolve the name again, possibly to another address.
            if (target.connect_to != options.host) options.hostaddr = target.connect_to;
        }
        auto version = detail::run_psql_query(VERSION_QUERY, options);
        if (!version || version->empty()) {
            log("Cannot connect to PostgreSQL", LogLevel::debug);
            return nullptr;
        }
        Json record = Json::object();
        std::string_view v = *version;
        // Keeps the text up to the first white space: "16.3 (Debian 16.3-1)" becomes "16.3".
        // Without any, find_first_of gives npos and substr takes it all.
        record["version"] = std::string(v.substr(0, v.find_first_of(" \t\r\n\f\v")));

        if (auto out = detail::run_psql_query(CONNECTIONS_QUERY, options); out && !out->empty())
            record["connections"] = detail::parse_connection_stats(*out);

        if (auto out = detail::run_psql_query(DATABASES_QUERY, options)) {
            Json databases = detail::parse_database_stats(*out);
            if (!databases.empty()) {
                int64_t commits = 0, rollbacks = 0, deadlocks = 0, hits = 0, reads = 0;
                for (const auto& db : databases) {
                    commits += db["xact_commit"].get<int64_t>();
                    rollbacks += db["xact_rollback"].get<int64_t>();
                    deadlocks += db["deadlocks"].get<int64_t>();
                    hits += db["blks_hit"].get<int64_t>();
                    reads += db["blks_read"].get<int64_t>();
                }
                record["databases"] = std::move(databases);
                record["total_xact_commit"] = commits;
                record["total_xact_rollback"] = rollbacks;
                record["total_deadlocks"] = deadlocks;
                // Worked out from the summed counts, so busy databases weigh more: 0 hits with 10
                // reads and 990 hits with 0 reads give 99.0, where the mean of the two ratios
                // would be 50.
                record["cache_hit_ratio"] = hit_ratio(hits, reads);
            }
        }

        if (auto out = detail::run_psql_query(SIZES_QUERY, options)) {
            Json sizes = detail::parse_database_sizes(*out);
            if (!sizes.empty()) {
                // Summed before the move, which leaves nothing in sizes to add up.
                const int64_t total = sum(sizes);
                record["database_sizes"] = std::move(sizes);
                record["total_size"] = total;
            }
        }

        std::optional<double> lag;
        // psql prints a boolean as t or f, so the lag is asked for only on a server in recovery. A
        // null lag comes back as an empty text and leaves the value unset.
        if (auto standby = detail::run_psql_query(STANDBY_QUERY, options); standby && *standby == "t") {
            if (auto out = detail::run_psql_query(LAG_QUERY, options); out && !out->empty()) lag = parse_double(trim_view(*out));
        }
        if (lag) record["replication_lag_seconds"] = *lag;
        record["is_replica"] = lag.has_value();

        if (auto out = detail::run_psql_query(LOCKS_QUERY, options); out && !out->empty())
            record["locks"] = detail::parse_locks_count(*out);
        return record;
    } catch (const std::exception& e) {
        log("Error collecting PostgreSQL metrics: " + log_safe(redact(e.what(), {options.password}), LOGGED_BYTES),
            LogLevel::error);
        // The members gathered so far are dropped with the record, so a caller gets null and not a
        // half-filled object.
        return nullptr;
    }
}

}  // namespace qv::services

// --- descriptor ------------------------------------------------------------------
namespace qv::services {
const CollectorDescriptor POSTGRESQL_COLLECTOR{
    .config_key = "postgresql",
    .rows = {{"postgresql", "postgresql_metrics", call_with<PostgresqlOptions, postgresql_metrics>, true}},
    .tools = {{"psql", "^-h [^ ]+ -p [^ ]+ -U [^ ]+ -d [^ ]+ -t -A -c .*$", false}},
    .configured_targets = true,
};
}  // namespace qv::services
