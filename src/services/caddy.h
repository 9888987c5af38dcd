#pragma once
// Caddy: whether a configuration is loaded, the reverse-proxy upstreams and
// their health, the local certificate authority and a few counts from the
// configuration, all from the admin API.
#include "core/collector.h"
#include <string>

#include "core/json.h"

namespace qv::services {

inline constexpr const char* DEFAULT_CADDY_ADMIN_URL = "http://localhost:2019";

struct CaddyOptions {
    // Base address of the admin API; the paths are appended unchanged.
    std::string admin_api_url = DEFAULT_CADDY_ADMIN_URL;

    // From the `caddy` group's configuration object; fails (OptionError) on an
    // unknown member or a member that is not a text.
    static CaddyOptions from_json(const Json& options);
};

namespace detail {
// The configuration counts (`apps_configured`, `http_servers_count`,
// `tls_automation_policies`) added to `record`; throws on a configuration of
// an unexpected shape.
void add_config_counts(const Json& config, Json& record);
}  // namespace detail

// The `caddy` value, or null.
Json caddy_metrics(const CaddyOptions& options = {});

extern const CollectorDescriptor CADDY_COLLECTOR;

}  // namespace qv::services
