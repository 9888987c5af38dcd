#pragma once
// The agent's one HTTP client (libcurl on Linux, WinHTTP on Windows). Every
// request is a fresh connection that is closed when the call returns.
// Requests carry the Host header and exactly the headers given, in the order
// given: the stacks' own Accept, Expect and cache headers are suppressed and
// no User-Agent is sent.
#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qv::net {

inline constexpr std::size_t DEFAULT_MAX_REPLY = 16u * 1024u * 1024u;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    // scheme://host[:port]/path. The host names the server for SNI and for
    // certificate verification, also when `pinned_address` is given.
    std::string url;
    // Sent in this order. A "Host" entry replaces the one derived from `url`.
    Headers headers;
    std::string body;
    // Seconds for connecting (TCP and TLS handshake); a transfer that moves
    // no data for this long is abandoned as well.
    double timeout = 5.0;
    // Seconds for the whole exchange; 0: no overall limit.
    double total_timeout = 0.0;
    // Replies with a longer body fail (the rest is not read).
    std::size_t max_reply = DEFAULT_MAX_REPLY;
    // Talk HTTP over this unix socket instead of TCP (not on Windows: the
    // request fails).
    std::string unix_socket;
    // Talk HTTP over this named pipe ("\\.\pipe\name") instead of TCP
    // (Windows only: elsewhere the request fails). Taken before
    // `unix_socket`. The request is written and the reply read as by
    // net/http_stream.h.
    std::string named_pipe;
    // Connect to this IP address instead of looking the host up; the HTTP
    // stack does no name resolution of its own then. (On Windows no SNI is
    // sent then; the certificate is still checked for the URL's host.)
    std::string pinned_address;
    // 4 or 6: use only that address family; 0: either.
    int ip_version = 0;
    // CA certificates to trust (PEM file); empty: the system trust store.
    std::string ca_bundle;
    bool verify_tls = true;
    // Called once the connection (and TLS handshake) is up, before the
    // request is sent.
    std::function<void()> on_connected;
    // When given: the exchange is abandoned (within a tenth of a second, in
    // any phase) once the flag becomes true. The exchange ends the same way
    // once should_stop() holds for the calling thread, and the thread's
    // deadline shortens both time-outs (core/deadline.h).
    const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
    bool ok = false;          // a whole reply was read (whatever its status)
    bool connected = false;   // the connection and TLS handshake succeeded
    long status = 0;
    std::string reason;       // reason phrase of the last status line (may be empty)
    Headers headers;          // reply headers in arrival order (last block)
    std::string body;
    std::string error;        // why the exchange failed when !ok
    bool refused_by_policy = false;  // the local policy refused every address of the host
};

// Performs one request. Never throws for network failures; they come back
// with ok == false and a readable `error`.
HttpResponse http_request(const HttpRequest& request);

// Convenience forms.
HttpResponse http_get(const std::string& url, double timeout, Headers headers = {});
HttpResponse http_post(const std::string& url, std::string body, double timeout, Headers headers = {});

}  // namespace qv::net
