// What services answer: the Redis INFO report, fail2ban-client and psql
// outputs, and the JSON bodies of Docker, Caddy and Proxmox (through the
// services' bounded JSON parser). A malformed answer is reported by an
// exception derived from std::exception; anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "services/common.h"
#include "services/fail2ban.h"
#include "services/postgresql.h"
#include "services/redis.h"

namespace {
template <class F>
void tolerate(F f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view view(reinterpret_cast<const char*>(data), size);
    std::string text(view);
    tolerate([&] { (void)qv::services::detail::parse_redis_info(view); });
    tolerate([&] { (void)qv::services::detail::parse_fail2ban_version(text); });
    tolerate([&] { (void)qv::services::detail::parse_jail_list(text); });
    tolerate([&] { (void)qv::services::detail::parse_jail_status("sshd", text); });
    tolerate([&] { (void)qv::services::detail::parse_connection_stats(text); });
    tolerate([&] { (void)qv::services::detail::parse_database_stats(text); });
    tolerate([&] { (void)qv::services::detail::parse_database_sizes(text); });
    tolerate([&] { (void)qv::services::detail::parse_locks_count(text); });
    tolerate([&] { (void)qv::parse_json(view); });
    return 0;
}
