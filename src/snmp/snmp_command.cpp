/*
 * Turns one target's JSON settings into arguments for the net-snmp tools, runs a tool, and turns
 * its printed lines into JSON records. build_base_args gives the arguments and, apart from them, a
 * configuration text with the community or pass phrases, which run_snmp_cmd takes as its own
 * parameter. parse_table then splits the output with parse_snmp_line, converts each value with the
 * converter its column names, and files it by interface index. The argument builder and the runner
 * catch standard exceptions and report them in the `error` member of their result, so a caller has
 * to look there before using the rest.
 */
#include "snmp/snmp_command.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/address_literal.h"
#include "core/deadline.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/subprocess_utils.h"
#include "core/tool_run.h"
#include "core/text.h"
#include "snmp/private_config.h"

namespace qv {

Json SnmpError::to_json() const {
    Json j = Json::object();
    j["type"] = type;
    j["message"] = message;
    return j;
}

SnmpSettings SnmpSettings::from_environment() {
    SnmpSettings settings;
    auto community = get_env("SNMP_DEFAULT_COMMUNITY");
    // A variable set to an empty text counts as unset: the default community of SnmpSettings
    // stays.
    if (community && !community->empty()) settings.default_community = *community;
    return settings;
}

namespace {

// Starts from a fresh result, so arguments and configuration text gathered before the refusal are
// dropped with it.
SnmpBaseArgs refused(std::string message) {
    SnmpBaseArgs r;
    r.error = SnmpError{"unknown", std::move(message)};
    return r;
}

// A text member of the target, or `fallback` when absent or null.
std::string text_member(const Json& target, const char* key, const std::string& fallback) {
    auto it = target.find(key);
    if (it == target.end() || it->is_null()) return fallback;
    // A wrong type is not converted: a community given as the number 12345 throws here, and
    // build_base_args turns that into a refusal.
    if (!it->is_string()) throw std::invalid_argument(fmt::format("SNMP target setting '{}' is not a text", key));
    return it->get<std::string>();
}

// One value of a net-snmp configuration line: quoted, with the quote and the
// backslash escaped as the tools' reader expects. Line breaks and NUL cannot
// be carried and are refused by the caller.
std::string config_value(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        // The value a"b\c comes out as "a\"b\\c", outer quotes included.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The explicit length 3 is needed because the view would otherwise end at the NUL and search for
// the two line breaks only.
bool carriable(std::string_view secret) { return secret.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos; }

bool is_ipv6(const std::string& s) {
    return parse_ipv6_literal(s).has_value();
}

// Whether `address` can stand as the tool's agent argument: a name or an
// address that the tool resolves itself. Refused is only what the tool could
// read as an option (a leading '-') and what holds a blank, a control
// character or NUL.
bool usable_address(std::string_view address) {
    // The empty test has to come first, since front() on an empty view is undefined.
    if (address.empty() || address.front() == '-') return false;
    for (size_t i = 0; i < address.size(); ++i) {
        // Where plain char is signed, bytes from 0x80 up would be negative, pass the test for <=
        // 0x20 and get every non-ASCII name refused.
        auto c = static_cast<unsigned char>(address[i]);
        if (c <= 0x20 || c == 0x7F) return false;
        // C1 controls, as UTF-8.
        if (c == 0xC2 && i + 1 < address.size()) {
            // The bytes C2 85 are refused, while C2 A9 passes as an ordinary character.
            auto next = static_cast<unsigned char>(address[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

// The `version` setting as the refusal names it: a text as it is, any other
// value as JSON prints it.
std::string version_text(const Json& target) {
    auto it = target.find("version");
    if (it == target.end() || it->is_null()) return "v2c";
    // The number 3 gives the text "3", which matches neither "v2c" nor "v3" and is named in the
    // refusal.
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// The `port` setting: nullopt for the default port 161 (no suffix on the
// address), else the text after the colon. A number with no fraction counts
// as that integer (161.0 is 161). Throws for anything else.
std::optional<std::string> port_suffix(const Json& target) {
    auto it = target.find("port");
    if (it == target.end() || it->is_null()) return std::nullopt;
    // A text is handed on as it stands, so "161" still gives a suffix while the number 161 gives
    // none.
    if (it->is_string()) return it->get<std::string>();
    // Tested before the signed case because is_number_integer() is true for unsigned values too,
    // and one above the int64 range would not survive get<int64_t>().
    if (it->is_number_unsigned()) {
        uint64_t number = it->get<uint64_t>();
        if (number == 161) return std::nullopt;
        return std::to_string(number);
    }
    std::optional<int64_t> number;
    if (it->is_number_integer()) {
        number = it->get<int64_t>();
    } else if (it->is_number_float()) {
        double d = it->get<double>();
        // The bound keeps the cast inside the int64 range; beyond that range it would be
        // undefined. 161.0 becomes 161, while 161.5 leaves `number` empty and ends in the throw
        // below.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) number = static_cast<int64_t>(d);
    }
    if (!number) throw std::invalid_argument("Invalid SNMP port: " + it->dump());
    if (*number == 161) return std::nullopt;
    return std::to_string(*number);
}

}  // namespace

// `digit_seen` is true only right after a digit, so each dot needs a digit before it and the text
// must end in one. ".1.3.6" and "1" are accepted; "1..3", "1.3." and "" are not. One leading dot
// is dropped before the length is measured.
bool is_numeric_oid(std::string_view oid) {
    if (!oid.empty() && oid.front() == '.') oid.remove_prefix(1);
    if (oid.empty() || oid.size() > 1024) return false;
    bool digit_seen = false;
    for (char c : oid) {
        if (c >= '0' && c <= '9') {
            digit_seen = true;
        } else if (c == '.' && digit_seen) {
            digit_seen = false;
        } else {
            return false;
        }
    }
    return digit_seen;
}

namespace {

// May throw from text_member, so it is called through build_base_args. The address is added last
// because the tools expect options, then the agent, then the OIDs.
SnmpBaseArgs base_args_of(const Json& target, const SnmpSettings& settings) {
    SnmpBaseArgs r;
    // -On makes the tool print OIDs as numbers, which parse_table needs to match its numeric
    // prefix. -t applies to each try and -r counts the extra ones: 2 seconds with 1 retry can take
    // about 4 seconds on a silent device.
    r.args = {"-t", std::to_string(settings.snmp_timeout), "-r", std::to_string(settings.snmp_retries), "-On"};

    const std::string version = version_text(target);
    if (version == "v2c") {
        std::string community = text_member(target, "community", settings.default_community);
        if (!carriable(community)) return refused("SNMP community holds a line break or NUL");
        r.args.push_back("-v2c");
        // The community goes into the configuration text and not into the arguments, so it does
        // not show in the tool's command line.
        r.private_config = "defCommunity " + config_value(community) + "\n";
    } else if (version == "v3") {
        std::string username = text_member(target, "username", "");
        if (username.empty()) return refused("Missing username for SNMPv3");
        std::string level_in = text_member(target, "security_level", "no_auth_no_priv");
        std::string level = level_in == "auth_no_priv" ? "authNoPriv" : level_in == "auth_priv" ? "authPriv" : "noAuthNoPriv";
        r.args.insert(r.args.end(), {"-v3", "-l", level, "-u", username});
        // The levels nest: authPriv passes this test and the next one, authNoPriv only this one. A
        // target with "auth_priv" and default protocols gets -a SHA and -x AES, and two
        // configuration lines.
        if (level != "noAuthNoPriv") {
            std::string auth = text_member(target, "auth_protocol", "sha") == "md5" ? "MD5" : "SHA";
            std::string pass = text_member(target, "auth_password", "");
            if (!carriable(pass)) return refused("SNMP pass phrase holds a line break or NUL");
            r.args.insert(r.args.end(), {"-a", auth});
            r.private_config += "defAuthPassphrase " + config_value(pass) + "\n";
        }
        if (level == "authPriv") {
            std::string priv = text_member(target, "priv_protocol", "aes") == "des" ? "DES" : "AES";
            std::string pass = text_member(target, "priv_password", "");
            if (!carriable(pass)) return refused("SNMP pass phrase holds a line break or NUL");
            r.args.insert(r.args.end(), {"-x", priv});
            r.private_config += "defPrivPassphrase " + config_value(pass) + "\n";
        }
    } else {
        return refused("Unsupported SNMP version: " + version);
    }

    // The address is the one argument the tool takes without an option in
    // front: anything it could read as an option is refused; names are the
    // tool's to resolve.
    const std::string ip = text_member(target, "ip", "127.0.0.1");
    if (!usable_address(ip)) return refused("Invalid SNMP target address: " + ip);
    std::optional<std::string> port;
    try {
        port = port_suffix(target);
    } catch (const std::invalid_argument& e) {
        return refused(e.what());
    }
    if (!port) {
        r.args.push_back(ip);
    } else {
        // An IPv6 address takes brackets before a port, or the port would
        // read as the address's last group.
        r.args.push_back(is_ipv6(ip) ? "[" + ip + "]:" + *port : ip + ":" + *port);
    }
    return r;
}

}  // namespace

// Settings that make the builder throw come back as a refusal of type "unknown", with the
// exception's text as the message.
SnmpBaseArgs snmp::detail::build_base_args(const Json& target, const SnmpSettings& settings) {
    try {
        return base_args_of(target, settings);
    } catch (const std::exception& e) {
        return refused(e.what());
    }
}

namespace {

SnmpOutput error_output(std::string type, std::string message) {
    SnmpOutput r;
    r.error = SnmpError{std::move(type), std::move(message)};
    return r;
}

}  // namespace

SnmpOutput snmp::detail::run_snmp_cmd(const std::string& cmd, const std::vector<std::string>& args, double timeout,
                                       const std::string& private_config,
                                       const std::optional<std::string>& search_path) {
    try {
        // The run ends with the work of this thread: at its deadline, or at
        // once when the agent is ending.
        const double limit = bounded_wait(timeout);
        // The negated test also catches NaN. No tool is started when no time is left, and the
        // message names the requested timeout, not the shorter limit.
        if (!(limit > 0)) return error_output("timeout", fmt::format("Command timed out after {:g}s", timeout));
        ToolRunOptions options;
        options.timeout = limit;
        options.env = get_clean_env();
        if (search_path) (*options.env)["PATH"] = *search_path;
        // Has to stay in scope until run_tool returns, because the tool reads the directory that
        // SNMPCONFPATH names.
        snmp::detail::PrivateConfig config(private_config);
        if (!config.dir().empty())
            (*options.env)["SNMPCONFPATH"] = snmp::detail::snmp_config_path(*options.env, config.dir());

        std::vector<std::string> argv;
        argv.reserve(args.size() + 1);
        argv.push_back(cmd);
        argv.insert(argv.end(), args.begin(), args.end());
        ToolOutput result;
        // This inner handler tells a timed-out run from other tool errors; the outer one would
        // report both as "unknown".
        try {
            result = run_tool(argv, options);
        } catch (const ToolError& e) {
            if (e.kind == ToolError::Kind::timed_out)
                return error_output("timeout", fmt::format("Command timed out after {:g}s", timeout));
            return error_output("unknown", e.what());
        }
        // These texts can end up in Json values, and dump() throws by default on invalid UTF-8.
        // The check comes before the exit code, so it covers error messages too.
        if (!is_valid_utf8(result.out) || !is_valid_utf8(result.err))
            return error_output("unknown", "output of " + cmd + " is not valid UTF-8");
        if (result.returncode == 0) {
            SnmpOutput r;
            r.out = std::move(result.out);
            return r;
        }
        std::string message = trim(result.err);
        // Only the folded copy is searched; the message keeps its case. The order of the tests
        // decides: "Timeout: No Response" gives "timeout", and a text with both "timeout" and
        // "auth" does too. Whatever matches nothing, an empty message included, is "snmp_error".
        std::string folded = lower(message);
        if (folded.find("timeout") != std::string::npos || folded.find("no response") != std::string::npos)
            return error_output("timeout", std::move(message));
        if (folded.find("auth") != std::string::npos || folded.find("usm") != std::string::npos ||
            folded.find("unknown user") != std::string::npos)
            return error_output("auth_error", std::move(message));
        return error_output("snmp_error", std::move(message));
    } catch (const std::exception& e) {
        return error_output("unknown", e.what());
    }
}

namespace {

// Whitespace, then double quotes, off both ends.
std::string clean_value(std::string_view v) {
    // Blanks inside the quotes stay, because trimming happens once, before the quotes go.
    v = trim_view(v);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
}

}  // namespace

// Has three outcomes: nullopt for a line without " = ", an OID without a value when the agent has
// no such object, and an OID with its value. The leading dot is dropped, so .1.3.6.1.2.1.1.5.0 =
// STRING: "sw1" gives 1.3.6.1.2.1.1.5.0 and sw1.
std::optional<SnmpLine> snmp::detail::parse_snmp_line(std::string_view line) {
    line = trim_view(line);
    size_t eq = line.find(" = ");
    if (line.empty() || eq == std::string_view::npos) return std::nullopt;
    std::string_view oid = trim_view(line.substr(0, eq));
    while (!oid.empty() && oid.front() == '.') oid.remove_prefix(1);
    std::string_view rest = line.substr(eq + 3);

    SnmpLine parsed;
    parsed.oid = std::string(oid);
    if (rest.find("No Such") != std::string_view::npos || rest.find("No more") != std::string_view::npos) return parsed;
    size_t colon = rest.find(": ");
    // Without a type in front the whole rest is the value. For "" the value is present but empty,
    // which parse_table keeps apart from a missing one.
    if (colon == std::string_view::npos) {
        parsed.value = clean_value(rest);
        return parsed;
    }
    std::string_view type = trim_view(rest.substr(0, colon));
    std::string_view value = rest.substr(colon + 2);
    if (type == "Timeticks") {
        // Takes the raw tick count: (123456) 0:20:34.56 gives 123456, in hundredths of a second. A
        // value without both parentheses is kept whole.
        size_t open = value.find('(');
        size_t close = value.find(')');
        if (open != std::string_view::npos && close != std::string_view::npos)
            value = close > open ? value.substr(open + 1, close - open - 1) : std::string_view();
    }
    parsed.value = clean_value(value);
    return parsed;
}

std::optional<Json> snmp_integer(const std::string& text) {
    // Signed comes first, so only values such as 9223372036854775808 are stored as unsigned. An
    // empty result makes parse_table skip the field.
    if (auto v = parse_int64(text)) return Json(*v);
    // Counter64 values above the signed range.
    if (auto u = parse_uint64(text)) return Json(*u);
    return std::nullopt;
}

std::optional<Json> snmp_text(const std::string& text) { return Json(text); }

std::optional<Json> snmp_status(const std::string& text) {
    auto v = parse_int64(text);
    if (!v) return std::nullopt;
    // Shifts the codes down by one, 1 to 0 and 2 to 1, with everything below 1 also giving 0.
    // Testing first keeps the subtraction from overflowing at the lowest int64.
    return Json(*v <= 1 ? int64_t{0} : *v - 1);
}

std::optional<Json> snmp_megabits(const std::string& text) {
    auto v = parse_int64(text);
    // The largest input whose product still fits, 9223372036854; beyond it, either way, the
    // multiplication would overflow. An input of 1000 gives 1000000000.
    constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1000000;
    if (!v || *v > limit || *v < -limit) return std::nullopt;
    return Json(*v * 1000000);
}

Json* SnmpIndexedRecords::get_or_create(int64_t index, bool with_index) {
    auto it = records_.find(index);
    if (it != records_.end()) return &it->second;
    // The limit stops new indices only; known ones were returned above. Callers have to expect
    // null.
    if (order_.size() >= MAX_INDICES) return nullptr;
    Json record = Json::object();
    if (with_index) record["if_index"] = index;
    // `order_` gets each index once, when its record is created, and so keeps the order of first
    // appearance.
    order_.push_back(index);
    return &records_.emplace(index, std::move(record)).first->second;
}

Json* SnmpIndexedRecords::find(int64_t index) {
    auto it = records_.find(index);
    return it == records_.end() ? nullptr : &it->second;
}

// With prefix 1.3.6.1.2.1.2.2.1, the OID 1.3.6.1.2.1.2.2.1.2.3 leaves "2.3": column "2", interface
// index 3. Lines that do not fit are skipped without an error. The result is false when any line
// came without a value.
bool snmp::detail::parse_table(std::string_view stdout_text, std::string_view prefix, const SnmpColumnTable& columns,
                               SnmpIndexedRecords& interfaces, SnmpIndexedRecords& counters,
                               SnmpIndexedRecords* hc_data) {
    // Once a line without a value clears this, it stays false: later "hc" values are not stored,
    // while those stored before remain.
    bool hc_supported = true;
    for_each_line(stdout_text, [&](std::string_view raw) {
        auto line = parse_snmp_line(raw);
        if (!line) return;
        if (!line->value) {
            hc_supported = false;
            return;
        }
        std::string_view oid = line->oid;
        // The length test keeps the index into `oid` in range. Requiring the dot stops a prefix
        // ending in .1 from matching an OID that goes on with .10.
        if (oid.size() <= prefix.size() + 1 || oid.substr(0, prefix.size()) != prefix || oid[prefix.size()] != '.')
            return;
        std::string_view rest = oid.substr(prefix.size() + 1);
        size_t dot = rest.find('.');
        if (dot == std::string_view::npos) return;
        std::string column(rest.substr(0, dot));
        std::string_view index_text = rest.substr(dot + 1);
        // Only digits are accepted, so an index of several parts, such as "3.1", is skipped.
        if (index_text.empty() || index_text.find_first_not_of("0123456789") != std::string_view::npos) return;
        auto index = parse_int64(index_text);
        auto col = columns.find(column);
        if (!index || col == columns.end()) return;

        // Converted before any record is looked up, so an unusable value does not create an empty
        // record.
        auto value = col->second.convert(*line->value);
        if (!value) return;
        Json* record = nullptr;
        if (col->second.bucket == "meta") {
            record = interfaces.get_or_create(*index);
        } else if (col->second.bucket == "counter") {
            record = counters.get_or_create(*index);
        } else if (col->second.bucket == "hc" && hc_data && hc_supported) {
            // These records carry no `if_index` of their own.
            record = hc_data->get_or_create(*index, false);
        }
        // `record` is null when the index limit is reached or the bucket takes nothing. A repeated
        // column and index overwrites the earlier value.
        if (record) (*record)[col->second.field] = std::move(*value);
    });
    return hc_supported;
}

}  // namespace qv
