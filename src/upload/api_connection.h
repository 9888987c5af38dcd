#pragma once
// The way to the API: API_URL ("host[:port]") made into a URL, its host
// looked up and the request sent to the addresses found. The host
// "localhost" is spoken to over plain HTTP (port 80 by default), every other
// host over HTTPS (port 443 by default) with the certificate verified.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"

namespace qv::upload {

// Looks up `host` for record type "A" or "AAAA"; nullopt when nothing was found.
using ApiResolver =
    std::function<std::optional<std::vector<std::string>>(const std::string& host, const std::string& record_type)>;

// Looks `host` up through the system's ordinary resolver (hosts file
// included); its addresses as text in the resolver's order, or nullopt with
// `error` set.
using SystemResolver =
    std::function<std::optional<std::vector<std::string>>(const std::string& host, std::string& error)>;

class ApiConnection {
public:
    // `api_url`: "host[:port]"; `ca_bundle_path`: CA certificates trusted for
    // the API, the system trust store when the file is missing; `resolver`:
    // unset, net::DnsResolver with its 5 s limit; `local_resolver`: unset,
    // net::system_resolve().
    ApiConnection(std::string api_url, std::string ca_bundle_path, ApiResolver resolver = {},
                  SystemResolver local_resolver = {});

    // Opens a connection to the API and exchanges `request` over it (libcurl
    // connects and sends in one step; `request.url` holds the path, and the
    // URL, Host header, address and TLS settings are filled in here). A
    // localhost address is tried after another until one takes the
    // connection; other hosts are tried by their first A, then their first
    // AAAA address. nullopt when no connection could be opened; `error` then
    // says why when the cause was not a connection failure (a malformed
    // API_URL). Stops trying once `request.cancel` is set.
    std::optional<net::HttpResponse> exchange(net::HttpRequest request, std::string& error) const;

private:
    std::optional<net::HttpResponse> exchange_local(net::HttpRequest request, const std::string& host, int port,
                                                    bool port_given) const;
    std::optional<net::HttpResponse> exchange_tls(net::HttpRequest request, const std::string& host, int port) const;

    std::string api_url_;
    std::string ca_bundle_path_;
    ApiResolver resolver_;
    SystemResolver local_resolver_;
};

}  // namespace qv::upload
