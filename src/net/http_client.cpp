// What every system's HTTP client shares: request checks, URL pieces, time
// limits, reading the reply head, failure texts and the convenience forms.
// The exchange itself is in net/<system>/http_client.cpp.
#include "net/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

#include "core/deadline.h"
#include "core/text.h"
#include "net/http_detail.h"
#include "net/url.h"

namespace qv::net {

namespace detail {

namespace {

// NUL counts as a line break here, so header_error() refuses it in names and values alike.
bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

// The host and port of a URL, after any user information: what the client
// connects to. Empty for an authority that is not valid.
std::string url_host_port(const std::string& url) {
    const UrlAuthority authority = url_authority(url);
    return authority.valid ? authority.host_port : std::string();
}

}  // namespace

// Stops at the first bad header. A name that itself holds a break is replaced in the message,
// which keeps the error text on one line.
std::string header_error(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || has_line_break(name) || name.find(':') != std::string::npos || has_line_break(value))
            return "Invalid header: " + (has_line_break(name) ? std::string("(unprintable)") : name);
    }
    return {};
}

// Sizes are compared first, because std::equal is given no end for the second range. The casts to
// unsigned char keep std::tolower defined for bytes above 127.
bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
        return h.first.size() == name.size() &&
               std::equal(name.begin(), name.end(), h.first.begin(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                      std::tolower(static_cast<unsigned char>(b)); });
    });
}

std::string url_scheme(const std::string& url) {
    auto end = url.find("://");
    if (end == std::string::npos) return "http";
    std::string scheme = url.substr(0, end);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

// An IPv6 literal is cut at its brackets, since its own colons would mislead the search for the
// port: "[::1]:8080" gives "::1", "example.org:8080" gives "example.org".
std::string url_host(const std::string& url) {
    const std::string authority = url_host_port(url);
    if (!authority.empty() && authority[0] == '[') {
        auto end = authority.find(']');
        return end == std::string::npos ? std::string() : authority.substr(1, end - 1);
    }
    return authority.substr(0, authority.find(':'));
}

int url_port(const std::string& url) {
    const std::string authority = url_host_port(url);
    auto bracket = authority.rfind(']');
    auto colon = authority.rfind(':');
    // A colon starts a port only after the closing bracket, if there is one: in "[::1]" the last
    // colon belongs to the address, so the scheme's default applies.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        try {
            return std::stoi(authority.substr(colon + 1));
        } catch (...) {
            // std::stoi throws for text without a leading number, also the empty text of "host:",
            // and for one that overflows an int.
            return -1;
        }
    }
    return url_scheme(url) == "https" ? 443 : 80;
}

std::string url_target(const std::string& url) {
    auto start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    auto end = url.find_first_of("/?#", start);
    if (end == std::string::npos) return "/";
    std::string target = url.substr(end);
    auto hash = target.find('#');
    if (hash != std::string::npos) target.resize(hash);
    if (target.empty() || target[0] != '/') target.insert(0, "/");
    return target;
}

TimeLimits time_limits(const HttpRequest& request) {
    TimeLimits limits;
    // The thread's deadline shortens both time limits; work that must end
    // already sends nothing.
    limits.connect = bounded_wait(request.timeout);
    // Written as a negation so that a NaN is refused too. Callers must look at `error` first: the
    // total limit is still 0 here, which otherwise means no limit.
    if (!(limits.connect > 0)) {
        limits.error = exit_event.is_set() ? CANCELLED_ERROR : "Timed out: no time left for the request";
        return limits;
    }
    // From here 0 stands for no overall limit, so a set deadline replaces it instead of being
    // compared with it. With 12 s left, a limit of 30 becomes 12, one of 5 stays 5 and 0 becomes
    // 12.
    limits.total = request.total_timeout > 0 ? request.total_timeout : 0.0;
    if (current_deadline().is_set()) {
        double left = current_deadline().remaining();
        limits.total = limits.total > 0 ? std::min(limits.total, left) : left;
    }
    return limits;
}

// The flag is optional and is read afresh on each call, so a long exchange has to keep asking.
bool cancel_requested(const HttpRequest& request) {
    return (request.cancel && request.cancel->load()) || should_stop();
}

void take_header_line(std::string_view line, HttpResponse& response) {
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after an interim 1xx reply): keep only the last block.
        response.headers.clear();
        // "HTTP/1.1 503 Service Unavailable": the text after the code.
        std::string_view rest = trim_view(line);
        // The reason starts after the second space, which in "HTTP/1.1 503 Service Unavailable" is
        // at index 12. With fewer than two spaces it is empty; a longer one is cut to 256 bytes.
        auto sp = rest.find(' ');
        sp = sp == std::string_view::npos ? sp : rest.find(' ', sp + 1);
        response.reason = sp == std::string_view::npos ? std::string() : std::string(rest.substr(sp + 1, 256));
        return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // Bounds the memory a reply's head can take: fields after the first 1000 are dropped without
    // failing the reply.
    if (response.headers.size() >= 1000) return;
    response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
}

std::string too_large_error(std::size_t max_reply) {
    return "Reply larger than " + std::to_string(max_reply) + " bytes";
}

std::string stalled_error(double timeout) {
    // "%g" leaves out trailing zeros: 5.0 reads "5" and 2.5 reads "2.5".
    char text[64];
    std::snprintf(text, sizeof text, "%g", timeout);
    return std::string("Timed out: no data for ") + text + " s";
}

}  // namespace detail

HttpResponse http_get(const std::string& url, double timeout, Headers headers) {
    HttpRequest r;
    r.url = url;
    r.timeout = timeout;
    r.headers = std::move(headers);
    return http_request(r);
}

// No Content-Type is added here; a caller that needs one passes it in `headers`. As in http_get(),
// there is no overall time limit except the thread's deadline.
HttpResponse http_post(const std::string& url, std::string body, double timeout, Headers headers) {
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.body = std::move(body);
    r.timeout = timeout;
    r.headers = std::move(headers);
    return http_request(r);
}

}  // namespace qv::net
