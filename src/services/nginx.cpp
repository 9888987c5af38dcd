#include "services/nginx.h"

#include <stdexcept>

#include "core/debug.h"
#include "core/options.h"
#include "core/text.h"
#include "services/common.h"
#include "services/http.h"

namespace qv {

NginxOptions NginxOptions::from_json(const Json& options) {
    reject_unknown_options(options, {"status_page_url"}, "nginx_metrics");
    NginxOptions out;
    services::read_text_option(options, "status_page_url", "nginx_metrics", out.status_page_url);
    return out;
}

Json _parse_nginx_status(const net::HttpResponse& reply) {
    auto server = services::header(reply, "Server");
    if (!server) throw std::runtime_error("the reply has no Server header");
    Json result = Json::object();
    result["nginx_version"] = *server;
    auto lines = services::split_lines(reply.body);
    if (lines.empty()) return result;
    auto first = services::split(lines[0], ':');
    if (first.size() < 2) throw std::runtime_error("line 1 of the status page has no ':'");
    result["active_connections"] = services::to_int(first[1]);
    if (lines.size() < 4) throw std::runtime_error("the status page has " + std::to_string(lines.size()) + " lines, not 4");
    auto words = services::split(lines[3], ' ');
    if (words.size() < 6) throw std::runtime_error("line 4 of the status page is too short");
    result["reading_connections"] = services::to_int(words[1]);
    result["writing_connections"] = services::to_int(words[3]);
    result["waiting_connections"] = services::to_int(words[5]);
    return result;
}

Json nginx_metrics(const NginxOptions& options) {
    const auto secrets = services::url_secrets(options.status_page_url);
    try {
        auto reply = services::get(options.status_page_url, services::NGINX_MAX_REPLY);
        if (!reply.ok) throw std::runtime_error(reply.error);
        if (reply.status != 200) return nullptr;
        return _parse_nginx_status(reply);
    } catch (const std::exception& e) {
        log("Error collecting NGINX metrics: " + services::redact(e.what(), secrets), "error");
        return nullptr;
    }
}

}  // namespace qv
