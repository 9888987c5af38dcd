/*
 * Builds one metrics record from three requests to a Caddy admin API: its configuration, its
 * reverse proxy's upstreams and its local certificate authority. The configuration decides:
 * without a 200 reply to it, or with a part of the wrong type in it, the result is null. The other
 * two are extras, and their failures still leave a record. Requests go through fetch, which sorts
 * failures into CannotConnect and other errors, and caddy_metrics logs the two at different
 * levels. should_stop is asked between the steps and can also end the work with null.
 */
#include "services/caddy.h"

#include <stdexcept>

#include "core/deadline.h"
#include "core/debug.h"
#include "core/options.h"
#include "services/common.h"
#include "services/http.h"

namespace qv::services {
namespace {

// The connection to the admin API could not be made or broke.
struct CannotConnect : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Tells a time-out by its message, in either spelling. If that text changed, fetch would take a
// time-out for a broken connection.
bool timed_out(const net::HttpResponse& reply) {
    return reply.error.find("Timed out") != std::string::npos || reply.error.find("timed out") != std::string::npos;
}

// The reply, or a throw: CannotConnect for a connection that failed or
// broke, std::runtime_error for anything else (a time-out, an oversized reply).
net::HttpResponse fetch(const std::string& url) {
    auto reply = get(url, CADDY_MAX_REPLY);
    if (reply.ok) return reply;
    // A target the local policy refuses is an error the operator sees, not
    // an admin API that is merely down.
    if (reply.refused_by_policy) throw std::runtime_error(reply.error);
    // Only a time-out or an oversized reply on a connection that was made is a plain error. A
    // time-out while still connecting has connected false and counts as CannotConnect.
    if (!reply.connected || !(timed_out(reply) || reply.error.rfind("Reply larger", 0) == 0))
        throw CannotConnect(reply.error);
    throw std::runtime_error(reply.error);
}

// Member `key` of `object` that must be an object when present; an empty
// object when absent.
const Json& member_object(const Json& object, const char* key, const Json& empty) {
    // The result refers into object or to empty, so both must outlive it. A member that is present
    // but null is refused, since null is not an object.
    auto it = object.find(key);
    if (it == object.end()) return empty;
    if (!it->is_object()) throw std::runtime_error(std::string("'") + key + "' is " + it->type_name() + ", not an object");
    return *it;
}

void add_upstreams(const std::string& base, const std::vector<std::string>& secrets, Json& record) {
    try {
        auto reply = fetch(base + "/reverse_proxy/upstreams");
        // Leaves the record without any upstream member, unlike the zero counts set after an
        // exception.
        if (reply.status != 200) return;
        Json upstreams = parse_json(reply.body);
        // A null reply means no upstreams: the list is empty and the three counts are 0.
        if (upstreams.is_null()) upstreams = Json::array();
        record["upstreams"] = Json::array();
        if (!upstreams.is_array()) throw std::runtime_error("the upstreams reply is not a list");
        int64_t healthy = 0;
        for (const auto& u : upstreams) {
            if (!u.is_object()) throw std::runtime_error("an upstream is not an object");
            Json entry = Json::object();
            entry["address"] = u.value("address", Json("unknown"));
            entry["num_requests"] = u.value("num_requests", Json(0));
            entry["fails"] = u.value("fails", Json(0));
            entry["healthy"] = u.value("healthy", Json(true));
            record["upstreams"].push_back(std::move(entry));
            auto h = u.find("healthy");
            // An upstream that does not state its health counts as healthy, like the default in
            // its entry. With three upstreams, one of them turned down by is_set, the counts are
            // 3, 2 and 1.
            if (h == u.end() || is_set(*h)) ++healthy;
        }
        const auto total = static_cast<int64_t>(upstreams.size());
        record["upstreams_total"] = total;
        record["upstreams_healthy"] = healthy;
        record["upstreams_unhealthy"] = total - healthy;
    } catch (const std::exception& e) {
        // redact works on the message as thrown, before log_safe changes it, so that the secrets
        // still match.
        log("Could not fetch Caddy upstreams: " + log_safe(redact(e.what(), secrets), LOGGED_REPLY_BYTES),
            LogLevel::debug);
        record["upstreams_total"] = 0;
        record["upstreams_healthy"] = 0;
        record["upstreams_unhealthy"] = 0;
    }
}

void add_pki(const std::string& base, Json& record) {
    try {
        auto reply = fetch(base + "/pki/ca/local");
        if (reply.status == 200) {
            Json ca = parse_json(reply.body);
            if (ca.is_null()) ca = Json::object();
            if (!ca.is_object()) throw std::runtime_error("the certificate authority reply is not an object");
            record["pki_enabled"] = true;
            record["pki_root_cn"] = ca.value("root_common_name", Json(""));
            record["pki_intermediate_cn"] = ca.value("intermediate_common_name", Json(""));
            return;
        }
    } catch (const std::exception&) {
    }
    // Reached by another status, a failed request or a reply of the wrong shape; success returned
    // above. None of these is logged or ends the collection.
    record["pki_enabled"] = false;
}

// Gives up the record as filled so far: the null returned here becomes the collector's result.
Json stopped() {
    log("Caddy metrics not collected: the agent is ending or the time is up", LogLevel::debug);
    return nullptr;
}

}  // namespace

CaddyOptions CaddyOptions::from_json(const Json& options) {
    reject_unknown_options(options, {"admin_api_url"}, "caddy_metrics");
    CaddyOptions out;
    read_text_option(options, "admin_api_url", "caddy_metrics", out.admin_api_url);
    return out;
}

void detail::add_config_counts(const Json& config, Json& record) {
    // Takes the place of a missing member. The references below may point to it, so it has to live
    // as long as they do.
    const Json empty = Json::object();
    const Json* apps = &empty;
    // A null apps counts as no apps, while a null http or tls member makes member_object throw.
    if (auto it = config.find("apps"); it != config.end() && !it->is_null()) apps = &member_object(config, "apps", empty);
    Json names = Json::array();
    for (auto it = apps->begin(); it != apps->end(); ++it) names.push_back(it.key());
    // Missing levels need no check of their own: without http the lookup of servers runs on the
    // empty object and gives 0. An http app with two servers and no tls app gives 2 servers and 0
    // policies.
    const Json& servers = member_object(member_object(*apps, "http", empty), "servers", empty);
    const Json& automation = member_object(member_object(*apps, "tls", empty), "automation", empty);
    int64_t policies = 0;
    if (auto it = automation.find("policies"); it != automation.end() && !it->is_null()) {
        if (!it->is_array()) throw std::runtime_error(std::string("'policies' is ") + it->type_name() + ", not a list");
        policies = static_cast<int64_t>(it->size());
    }
    // The record is written only from here on, after the checks that can throw on a wrong type.
    record["apps_configured"] = std::move(names);
    record["http_servers_count"] = static_cast<int64_t>(servers.size());
    record["tls_automation_policies"] = policies;
}

Json caddy_metrics(const CaddyOptions& options) {
    const std::string& base = options.admin_api_url;
    const auto secrets = url_secrets(base);
    try {
        auto reply = fetch(base + "/config/");
        if (reply.status != 200) {
            log("Caddy admin API returned status " + std::to_string(reply.status), LogLevel::debug);
            return nullptr;
        }
        // An empty body counts as an empty configuration, so config_loaded is true; a body of null
        // makes it false. Either way the upstreams and the certificate authority are still asked,
        // but the configuration counts are left out.
        Json config = reply.body.empty() ? Json::object() : parse_json(reply.body);
        Json record = Json::object();
        record["config_loaded"] = !config.is_null();
        // Each request waits for its server: none is started once the agent
        // is ending or the time is up.
        if (should_stop()) return stopped();
        add_upstreams(base, secrets, record);
        if (should_stop()) return stopped();
        add_pki(base, record);
        if (should_stop()) return stopped();
        if (config.is_object() && !config.empty()) detail::add_config_counts(config, record);
        return record;
    } catch (const CannotConnect&) {
        // This handler has to stay ahead of the next one, which would also catch CannotConnect and
        // log an unreachable API as an error.
        log("Cannot connect to Caddy admin API", LogLevel::debug);
        return nullptr;
    } catch (const std::exception& e) {
        log("Error collecting Caddy metrics: " + log_safe(redact(e.what(), secrets), LOGGED_REPLY_BYTES),
            LogLevel::error);
        return nullptr;
    }
}

}  // namespace qv::services

// --- descriptor ------------------------------------------------------------------
namespace qv::services {
const CollectorDescriptor CADDY_COLLECTOR{
    .config_key = "caddy",
    .rows = {{"caddy", "caddy_metrics", call_with<CaddyOptions, caddy_metrics>, true}},
    .configured_targets = true,
};
}  // namespace qv::services
