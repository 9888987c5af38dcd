#pragma once
// The layer under the SNMP poller: the common arguments of one target, one
// run of a net-snmp tool with its failures sorted into error types, and the
// parsing of what the tools print. Keeps no state.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"

namespace qv {

namespace snmp {
inline constexpr int SNMP_TIMEOUT = 5;  // seconds per request (-t)
inline constexpr int SNMP_RETRIES = 1;  // retries per request (-r)
// The community of v2c targets that name none, unless the environment's
// SNMP_DEFAULT_COMMUNITY says otherwise.
inline constexpr const char* DEFAULT_SNMP_COMMUNITY = "tundra";
}  // namespace snmp

// An SNMP error record: `type` is "timeout", "auth_error", "snmp_error" or
// "unknown".
struct SnmpError {
    std::string type;
    std::string message;
    Json to_json() const;
};

// How the tools are run. The defaults are the agent's; tests shorten the
// time-outs and point the search path at their own tools.
struct SnmpSettings {
    int snmp_timeout = snmp::SNMP_TIMEOUT;
    int snmp_retries = snmp::SNMP_RETRIES;
    double get_timeout = snmp::SNMP_TIMEOUT + 5;       // snmpget
    double walk_timeout = snmp::SNMP_TIMEOUT * 3 + 5;  // snmpbulkwalk
    std::string default_community = snmp::DEFAULT_SNMP_COMMUNITY;
    std::optional<std::string> search_path;  // PATH of the tools; none: the agent's own

    // The agent's settings: the defaults, with the default community taken
    // from SNMP_DEFAULT_COMMUNITY when that is set and not empty.
    static SnmpSettings from_environment();
};

// The common arguments of one target. The community and pass phrases never
// appear among them: they travel in `private_config`, the lines of a net-snmp
// configuration file that the tool reads from a private directory.
struct SnmpBaseArgs {
    std::vector<std::string> args;
    std::string private_config;
    std::optional<SnmpError> error;  // set: the target is unusable, no tool runs
};

namespace snmp::detail {
SnmpBaseArgs build_base_args(const Json& target, const SnmpSettings& settings = {});
}  // namespace snmp::detail

// Whether `oid` is a numeric OID (digits separated by dots, one leading dot
// allowed) that a tool cannot read as an option.
bool is_numeric_oid(std::string_view oid);

struct SnmpOutput {
    std::string out;                 // standard output when there is no error
    std::optional<SnmpError> error;
};

// Runs `cmd` with `args` for at most `timeout` seconds. A non-empty
// `private_config` is written to a 0600 file in a fresh 0700 directory that
// the tool reads after the system's own configuration, removed afterwards.
namespace snmp::detail {
SnmpOutput run_snmp_cmd(const std::string& cmd, const std::vector<std::string>& args, double timeout,
                        const std::string& private_config = {},
                        const std::optional<std::string>& search_path = std::nullopt);
}  // namespace snmp::detail

struct SnmpLine {
    std::string oid;                   // dotted decimal, no leading dot
    std::optional<std::string> value;  // none: "No Such ..." / "No more ..."
};

// One output line; nullopt for a line that holds no variable.
namespace snmp::detail {
std::optional<SnmpLine> parse_snmp_line(std::string_view line);
}  // namespace snmp::detail

// Converters of table cells: nullopt when the text does not convert.
using SnmpConverter = std::optional<Json> (*)(const std::string& text);
std::optional<Json> snmp_integer(const std::string& text);
std::optional<Json> snmp_text(const std::string& text);
std::optional<Json> snmp_status(const std::string& text);      // integer minus 1, at least 0
std::optional<Json> snmp_megabits(const std::string& text);    // integer times 1000000

struct SnmpColumn {
    std::string bucket;  // "meta", "counter" or "hc"
    std::string field;
    SnmpConverter convert;
};
using SnmpColumnTable = std::map<std::string, SnmpColumn>;

// Records keyed by interface index, in the order their index was first seen.
class SnmpIndexedRecords {
public:
    // The record of `index`, created as {"if_index": index} (or {} when
    // `with_index` is false); nullptr when it would exceed MAX_INDICES.
    Json* get_or_create(int64_t index, bool with_index = true);
    Json* find(int64_t index);
    const std::vector<int64_t>& order() const { return order_; }
    bool empty() const { return order_.empty(); }

    static constexpr size_t MAX_INDICES = 65536;

private:
    std::vector<int64_t> order_;
    std::unordered_map<int64_t, Json> records_;
};

// Parses a walk under `prefix` into the three maps (`hc_data` may be null:
// "hc" cells are then dropped). Returns whether every line carried a value.
namespace snmp::detail {
bool parse_table(std::string_view stdout_text, std::string_view prefix, const SnmpColumnTable& columns,
                 SnmpIndexedRecords& interfaces, SnmpIndexedRecords& counters, SnmpIndexedRecords* hc_data);
}  // namespace snmp::detail

}  // namespace qv
