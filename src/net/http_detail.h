#pragma once
// The parts of the HTTP client that do not depend on the system's HTTP stack:
// the checks of a request, the pieces of its URL, the time limits, the
// reading of reply header lines and the failure texts. Each system's
// http_request() (net/linux: libcurl, net/windows: WinHTTP) is built on them,
// so both report the same way.
#include <cstddef>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace qv::net::detail {

// Text of a cancelled exchange (cancel flag, exit request).
inline constexpr const char* CANCELLED_ERROR = "Cancelled";

// "Invalid header: <name>" for the first header that is empty, holds a line
// break or a NUL, or whose name holds a colon; empty when every header is fine.
std::string header_error(const Headers& headers);

// Whether `headers` has an entry named `name` (letter case aside).
bool has_header(const Headers& headers, std::string_view name);

// Pieces of "scheme://host[:port]/path?query": the scheme in lower case
// ("http" without one), the host without brackets, the port (the scheme's
// default without one, -1 when not a number) and the request target (path and
// query, "/" when empty).
std::string url_scheme(const std::string& url);
std::string url_host(const std::string& url);
int url_port(const std::string& url);
std::string url_target(const std::string& url);

// The request's limits after the thread's deadline: seconds for connecting
// (and for each wait without data), seconds for the whole exchange (0: no
// limit). When no time is left, `error` holds why and nothing may be sent.
struct TimeLimits {
    double connect = 0;
    double total = 0;
    std::string error;
};
TimeLimits time_limits(const HttpRequest& request);

// Whether the exchange must be abandoned now: the request's cancel flag or
// should_stop() of the calling thread.
bool cancel_requested(const HttpRequest& request);

// Takes one line of the reply head ("HTTP/1.1 200 OK" or "Name: value",
// with or without its line break) into `response`: a status line starts a
// new header block (after an interim 1xx reply) and sets the reason phrase.
void take_header_line(std::string_view line, HttpResponse& response);

// Failure texts.
std::string too_large_error(std::size_t max_reply);
std::string stalled_error(double timeout);

}  // namespace qv::net::detail
