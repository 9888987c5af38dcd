/*
 * Answers every named-pipe HTTP request with an error reply, without opening or sending anything.
 */
#include "services/pipe_http.h"

namespace qv::services::detail {

net::HttpResponse pipe_http_request(const std::string& pipe, const net::HttpRequest&) {
    net::HttpResponse response;
    response.error = "Named pipes are a Windows facility: " + pipe;
    return response;
}

}  // namespace qv::services::detail
