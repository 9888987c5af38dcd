#include "services/http.h"

#include "core/text.h"

namespace qv::services {

net::HttpResponse get(const std::string& url, std::size_t max_reply) {
    net::HttpRequest request;
    request.url = url;
    request.timeout = HTTP_TIMEOUT;
    request.total_timeout = 2 * HTTP_TIMEOUT;
    request.max_reply = max_reply;
    return net::http_request(request);
}

std::optional<std::string> header(const net::HttpResponse& reply, const std::string& name) {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : reply.headers)
        if (lower(key) == wanted) return value;
    return std::nullopt;
}

}  // namespace qv::services
