/*
 * Sends a GET limited in time and reply size through net::http_request, and looks up a reply's
 * headers by name.
 */
#include "services/http.h"

#include "core/deadline.h"
#include "core/text.h"

namespace qv::services {

net::HttpResponse get(const std::string& url, std::size_t max_reply) {
    net::HttpRequest request;
    request.url = url;
    request.timeout = bounded_wait(HTTP_TIMEOUT);
    request.total_timeout = bounded_wait(2 * HTTP_TIMEOUT);
    request.max_reply = max_reply;
    // A total time-out of 0 would mean none at all.
    if (request.timeout <= 0 || request.total_timeout <= 0) {
        // Only the error is filled in, so a caller that tests ok handles this like any failed
        // request.
        net::HttpResponse stopped;
        stopped.error = STOPPED_ERROR;
        return stopped;
    }
    return net::http_request(request);
}

std::optional<std::string> header(const net::HttpResponse& reply, const std::string& name) {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : reply.headers)
        if (lower(key) == wanted) return value;
    return std::nullopt;
}

}  // namespace qv::services
