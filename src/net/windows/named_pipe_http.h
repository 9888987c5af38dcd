#pragma once
// HTTP/1.1 over a named pipe of this machine or another (the Docker engine's
// "\\.\pipe\docker_engine"): http_request() with HttpRequest::named_pipe.
#include <string>

#include "net/http_client.h"

namespace qv::net::detail {

// One exchange of `request` over the named pipe `pipe` ("\\.\pipe\name"),
// with the request's time limits, reply bound and cancellation. Never throws.
HttpResponse pipe_http_request(const std::string& pipe, const HttpRequest& request);

}  // namespace qv::net::detail
