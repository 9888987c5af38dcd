/*
 * Fetches the stub status page with a single GET and builds a JSON record from its Server header
 * and body. nginx_metrics makes the request and hands a 200 reply to parse_nginx_status, whose
 * exceptions it catches, logs and turns into null.
 */
#include "services/nginx.h"

#include <stdexcept>

#include "core/debug.h"
#include "core/options.h"
#include "core/text.h"
#include "services/common.h"
#include "services/http.h"

namespace qv::services {

NginxOptions NginxOptions::from_json(const Json& options) {
    reject_unknown_options(options, {"status_page_url"}, "nginx_metrics");
    NginxOptions out;
    read_text_option(options, "status_page_url", "nginx_metrics", out.status_page_url);
    return out;
}

Json detail::parse_nginx_status(const net::HttpResponse& reply) {
    auto server = header(reply, "Server");
    if (!server) throw std::runtime_error("the reply has no Server header");
    Json result = Json::object();
    result["nginx_version"] = *server;
    auto lines = split_lines(reply.body);
    // An empty body is no error: the record then holds the version alone.
    if (lines.empty()) return result;
    auto first = split(lines[0], ':');
    if (first.size() < 2) throw std::runtime_error("line 1 of the status page has no ':'");
    result["active_connections"] = to_int(first[1]);
    if (lines.size() < 4) throw std::runtime_error("the status page has " + std::to_string(lines.size()) + " lines, not 4");
    // "Reading: 0 Writing: 1 Waiting: 2" splits into six words with the counts at 1, 3 and 5,
    // giving 0, 1 and 2.
    auto words = split(lines[3], ' ');
    if (words.size() < 6) throw std::runtime_error("line 4 of the status page is too short");
    result["reading_connections"] = to_int(words[1]);
    result["writing_connections"] = to_int(words[3]);
    result["waiting_connections"] = to_int(words[5]);
    return result;
}

Json nginx_metrics(const NginxOptions& options) {
    // Worked out ahead of the try block so that the handler can remove them from an error text
    // that quotes the URL.
    const auto secrets = url_secrets(options.status_page_url);
    try {
        auto reply = get(options.status_page_url, NGINX_MAX_REPLY);
        if (!reply.ok) throw std::runtime_error(reply.error);
        // Any other status gives null without a log line, unlike a request that failed.
        if (reply.status != 200) return nullptr;
        return detail::parse_nginx_status(reply);
    } catch (const std::exception& e) {
        log("Error collecting NGINX metrics: " + log_safe(redact(e.what(), secrets), LOGGED_REPLY_BYTES), LogLevel::error);
        return nullptr;
    }
}

}  // namespace qv::services

// --- descriptor ------------------------------------------------------------------
namespace qv::services {
const CollectorDescriptor NGINX_COLLECTOR{
    .config_key = "nginx",
    .rows = {{"nginx", "nginx_metrics", call_with<NginxOptions, nginx_metrics>, true}},
    .configured_targets = true,
};
}  // namespace qv::services
