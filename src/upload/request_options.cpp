#include "upload/request_options.h"

#include <algorithm>
#include <cmath>

#include "core/policy.h"

namespace qv::upload {
namespace {

bool usable_number(const Json& v, bool allow_zero) {
    if (!v.is_number()) return false;
    double d = v.get<double>();
    return std::isfinite(d) && (allow_zero ? d >= 0 : d > 0);
}

// A number of the configuration brought into [low, high], keeping its type
// where it is already in range (log lines show it as it came).
Json clamped(const Json& v, double low, double high) {
    double d = v.get<double>();
    if (d < low) return Json(low);
    if (d > high) return Json(high);
    return v;
}

}  // namespace

namespace {

// The operator's ceiling on the time-out the server may ask for.
RequestOptions within_policy(RequestOptions out) {
    if (auto policy = local_policy(); policy && policy->max_request_timeout())
        out.timeout = std::max(MIN_TIMEOUT, std::min(out.timeout, *policy->max_request_timeout()));
    return out;
}

RequestOptions configured_request_options(const Json& config) {
    RequestOptions out;
    if (!config.is_object()) return out;
    auto it = config.find("request_options");
    if (it == config.end() || !it->is_object()) return out;
    const Json& ro = *it;
    if (auto t = ro.find("timeout"); t != ro.end() && usable_number(*t, false))
        out.timeout = std::clamp(t->get<double>(), MIN_TIMEOUT, MAX_TIMEOUT);
    if (auto r = ro.find("retry"); r != ro.end() && usable_number(*r, true)) out.retry = clamped(*r, 0, MAX_RETRY);
    if (auto r = ro.find("retry_interval"); r != ro.end() && usable_number(*r, true))
        out.retry_interval = clamped(*r, 0, MAX_RETRY_INTERVAL);
    return out;
}

}  // namespace

RequestOptions request_options_of(const Json& config) { return within_policy(configured_request_options(config)); }

Json initial_config() {
    Json config = Json::object();
    config["enabled"] = nullptr;
    config["request_options"] = {
        {"timeout", DEFAULT_TIMEOUT}, {"retry", DEFAULT_RETRY}, {"retry_interval", DEFAULT_RETRY_INTERVAL}};
    return config;
}

}  // namespace qv::upload
