#pragma once
// nginx: the connection counts of the stub status page and the Server banner.
#include "core/collector.h"
#include <string>

#include "core/json.h"
#include "net/http_client.h"

namespace qv::services {

inline constexpr const char* DEFAULT_NGINX_STATUS_URL = "http://127.0.0.1:8080/nginx_status";

struct NginxOptions {
    std::string status_page_url = DEFAULT_NGINX_STATUS_URL;

    // From the `nginx` group's configuration object; fails (OptionError) on an
    // unknown member or a member that is not a text.
    static NginxOptions from_json(const Json& options);
};

namespace detail {
// The record from a 200 reply; throws when the Server header is missing or
// the page does not have the stub status layout.
Json parse_nginx_status(const net::HttpResponse& reply);
}  // namespace detail

// The `nginx` value, or null.
Json nginx_metrics(const NginxOptions& options = {});

extern const CollectorDescriptor NGINX_COLLECTOR;

}  // namespace qv::services
