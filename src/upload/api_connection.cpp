/*
 * Sends one HTTP request to the configured API host, choosing scheme and address itself.
 * exchange() splits API_URL into host and port, rejects malformed values before any look-up, and
 * hands the request to the plain HTTP path for localhost or to the TLS path for other hosts. Both
 * paths put a Host header first, look the name up through a replaceable function, and pin each
 * attempt to one address on its own copy of the request. A reply marked connected ends the search,
 * whatever came of the exchange after that. Calls leave the object unchanged.
 */
#include "upload/api_connection.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/debug.h"
#include "net/dns_resolver.h"
#include "net/system_resolver.h"

namespace qv::upload {
namespace {

// The host goes unescaped into the URL and the Host header, so "/", "@" or a space must not get
// through. The cast keeps std::isalnum() defined for negative char values.
bool host_is_plain(const std::string& host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return std::isalnum(c) || c == '.' || c == '-' || c == '_';
    });
}

bool cancelled(const net::HttpRequest& request) { return request.cancel && *request.cancel; }

}  // namespace

ApiConnection::ApiConnection(std::string api_url, std::string ca_bundle_path, ApiResolver resolver,
                             SystemResolver local_resolver)
    : api_url_(std::move(api_url)),
      ca_bundle_path_(std::move(ca_bundle_path)),
      resolver_(std::move(resolver)),
      local_resolver_(std::move(local_resolver)) {
    // Calling an empty std::function throws, so both resolvers get a default here and the exchange
    // paths need no check.
    if (!resolver_) {
        resolver_ = [](const std::string& host, const std::string& record_type) {
            return net::DnsResolver(host).resolve(record_type);
        };
    }
    if (!local_resolver_) local_resolver_ = net::system_resolve;
}

std::optional<net::HttpResponse> ApiConnection::exchange(net::HttpRequest request, std::string& error) const {
    auto colon = api_url_.find(':');
    std::string host = api_url_.substr(0, colon);
    bool local = host == "localhost";
    int port = local ? 80 : 443;
    bool port_given = colon != std::string::npos;
    if (port_given) {
        auto next = api_url_.find(':', colon + 1);
        std::string text = api_url_.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
        // At most five digits keep std::stoi() from overflowing. Other text becomes port 0, which
        // the range check below refuses: "99999" fails by its value, and "host:" by its empty
        // text.
        bool digits = !text.empty() && text.size() <= 5 &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        port = digits ? std::stoi(text) : 0;
        if (port < 1 || port > 65535) {
            error = "Invalid port in API_URL: '" + text + "'";
            return std::nullopt;
        }
    }
    if (!host_is_plain(host)) {
        error = "Invalid host in API_URL: '" + host + "'";
        return std::nullopt;
    }
    if (local) return exchange_local(std::move(request), host, port, port_given);
    return exchange_tls(std::move(request), host, port);
}

std::optional<net::HttpResponse> ApiConnection::exchange_local(net::HttpRequest request, const std::string& host,
                                                               int port, bool port_given) const {
    request.url = "http://" + host + ":" + std::to_string(port) + request.url;
    // "localhost:8080" sends that text as its Host header, while "localhost" and "localhost:80"
    // both send the bare name.
    std::string host_header = port_given && port != 80 ? host + ":" + std::to_string(port) : host;
    request.headers.insert(request.headers.begin(), {"Host", host_header});
    // The system resolver answers (hosts file included), not libcurl's
    // own idea of what localhost is.
    // Its addresses are tried in its order until one takes the
    // connection (a hosts file may give ::1 before 127.0.0.1).
    std::string resolve_error;
    auto addresses = local_resolver_(host, resolve_error);
    if (!addresses || addresses->empty()) {
        log(resolve_error, LogLevel::error);
        return std::nullopt;
    }
    net::HttpResponse reply;
    for (const auto& address : *addresses) {
        net::HttpRequest attempt = request;
        attempt.pinned_address = address;
        // In text form an IPv6 address has colons and an IPv4 address has none.
        attempt.ip_version = address.find(':') != std::string::npos ? 6 : 4;
        reply = net::http_request(attempt);
        // Once connected, the server may have acted on the request, so a later failure must not
        // send it again to the next address.
        if (reply.connected || cancelled(request)) break;
    }
    return reply;
}

std::optional<net::HttpResponse> ApiConnection::exchange_tls(net::HttpRequest request, const std::string& host,
                                                             int port) const {
    request.url = "https://" + host + ":" + std::to_string(port) + request.url;
    request.headers.insert(request.headers.begin(), {"Host", host});
    request.verify_tls = true;
    struct stat st {};
    // The path is tested on every call, so a bundle that appears or vanishes while the process
    // runs takes effect at the next exchange.
    request.ca_bundle = (!ca_bundle_path_.empty() && ::stat(ca_bundle_path_.c_str(), &st) == 0) ? ca_bundle_path_ : "";

    static const std::pair<const char*, int> FAMILIES[] = {{"A", 4}, {"AAAA", 6}};
    for (const auto& [record_type, version] : FAMILIES) {
        // Stays empty when the look-up throws, so a failure for one record type still lets the
        // other be tried.
        std::optional<std::vector<std::string>> addresses;
        try {
            addresses = resolver_(host, record_type);
        } catch (const std::exception& e) {
            log(std::string("DNS error resolving ") + host + " " + record_type + ": " + e.what(), LogLevel::info);
        }
        // A look-up can take seconds; checking here avoids opening a connection for a request
        // cancelled meanwhile.
        if (cancelled(request)) break;
        if (!addresses || addresses->empty()) continue;
        const std::string api_ip = addresses->front();
        if (log_enabled(LogLevel::debug))
            log(std::string("Trying ") + record_type + " (" + api_ip + ") for " + host, LogLevel::debug);
        net::HttpRequest attempt = request;
        attempt.pinned_address = api_ip;
        attempt.ip_version = version;
        std::string type = record_type;
        attempt.on_connected = [type, api_ip] { log("Connected via " + type + " (" + api_ip + ")", LogLevel::debug); };
        net::HttpResponse reply = net::http_request(attempt);
        if (reply.connected) return reply;
        log("Failed to connect via " + type + ": " + reply.error, LogLevel::debug);
    }
    log("Could not connect to API host: " + host + " (tried IPv4 and IPv6)", LogLevel::error);
    return std::nullopt;
}

}  // namespace qv::upload
