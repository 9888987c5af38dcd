#pragma once
// The web-server collectors' use of the HTTP client: a GET with a 5-second
// time-out and a bound on the reply, and header look-up.
#include <cstddef>
#include <optional>
#include <string>

#include "net/http_client.h"

namespace qv::services {

inline constexpr double HTTP_TIMEOUT = 5.0;
inline constexpr std::size_t NGINX_MAX_REPLY = 64u * 1024u;
inline constexpr std::size_t CADDY_MAX_REPLY = 16u * 1024u * 1024u;

// Bytes of a server's text (a reply quoted by a parse error, the client's
// error) that reach a log line.
inline constexpr std::size_t LOGGED_REPLY_BYTES = 1024;

// The error of a request not made because should_stop() held.
inline constexpr const char* STOPPED_ERROR = "stopped: the agent is ending or the time is up";

// GET `url` with HTTP_TIMEOUT for connecting and for each stall, and twice
// that for the whole exchange, both cut short by the thread's deadline; no
// request at all (a reply that is not ok, not connected, with STOPPED_ERROR)
// once should_stop() holds.
net::HttpResponse get(const std::string& url, std::size_t max_reply);

// The first header of that name (names compared without regard to case).
std::optional<std::string> header(const net::HttpResponse& reply, const std::string& name);

}  // namespace qv::services
