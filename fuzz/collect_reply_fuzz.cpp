// A /collect reply as the uploader and the loop take it: bounded parsing,
// the per-host token check, the request options and the truthiness tests
// the loop applies, and the shared immutable configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/json.h"
#include "upload/synchronizer.h"
#include "upload/token_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    qv::Json reply;
    try {
        reply = qv::parse_json(text);
    } catch (const std::exception&) {
        return 0;
    }
    if (!reply.is_object()) return 0;
    if (auto t = reply.find("token"); t != reply.end() && t->is_string()) {
        auto problem = qv::upload::token_problem(t->get_ref<const std::string&>());
        if (!problem && t->get_ref<const std::string&>().size() > qv::upload::MAX_TOKEN_LENGTH) std::abort();
    }
    auto c = reply.find("config");
    if (c == reply.end() || !c->is_object()) return 0;
    qv::ConfigPtr config = std::make_shared<const qv::Json>(std::move(*c));
    qv::upload::RequestOptions o = qv::upload::request_options_of(*config);
    if (!(o.timeout >= qv::upload::MIN_TIMEOUT && o.timeout <= qv::upload::MAX_TIMEOUT)) std::abort();
    if (!(o.retry.get<double>() >= 0 && o.retry.get<double>() <= qv::upload::MAX_RETRY)) std::abort();
    if (!(o.retry_interval.get<double>() >= 0 && o.retry_interval.get<double>() <= qv::upload::MAX_RETRY_INTERVAL))
        std::abort();
    for (const char* key : {"enabled", "interval", "ping", "ipv4", "ipv6", "snmp_targets", "packages", "cpu"})
        (void)qv::is_set(*config, key);
    // What the loop logs and what goes back on the wire.
    (void)config->dump(-1, ' ', false, qv::Json::error_handler_t::replace);
    return 0;
}
