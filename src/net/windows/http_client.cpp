// The HTTP client on WinHTTP (TLS through Schannel). WinHTTP runs
// asynchronously: its calls return at once and a status callback on
// WinHTTP's own threads reports each step, while the calling thread waits in
// slices of STOP_CHECK_SECONDS so that the cancel flag, the exit request and
// the thread's deadline end the exchange in any phase. Every request has its
// own session and connection (keep-alive off), sends no User-Agent, Accept or
// cookie of its own and follows no redirect.
//
// Certificates: WinHTTP checks the chain against the system store and the
// name against the URL's host. When the request names a CA bundle, or when
// it connects to an address rather than to the URL's host (a pinned address,
// an address chosen by the local policy), WinHTTP is told to leave the part
// it cannot do to us, and the chain is checked before the request is sent
// (the callback of WINHTTP_CALLBACK_STATUS_SENDING_REQUEST): against the
// bundle alone (a chain engine whose only roots are the bundle's) and for the
// URL's host. A refused certificate ends the request before any byte of it
// is sent (the request handle is closed and the connection shut down). SNI:
// a request that connects to an address sends none.
//
// The body follows the head in pieces (WinHttpWriteData), so that a large
// body counts as progress while it moves; a stall is a wait of `timeout`
// seconds without any step of WinHTTP.
#include "net/http_client.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "net/socket.h"
#include "net/windows/named_pipe_http.h"
#include "net/windows/net_error.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/deadline.h"
#include "core/policy.h"
#include "core/windows/windows_text.h"
#include "net/http_detail.h"
#include "net/system_resolver.h"
#include "net/trust_store.h"

namespace qv::net {

namespace {

using Steady = std::chrono::steady_clock;

// Upper bound for time settings handed to WinHTTP (about 24 days: an int of ms).
constexpr double MAX_SECONDS = 2e6;
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t WRITE_CHUNK = 64 * 1024;
// How long the caller waits for WinHTTP to confirm that a closed request is
// gone before leaving the exchange's state to the callback to free.
// (Wine reports it only once a pending receive has ended.)
constexpr double CLOSE_WAIT_SECONDS = 0.1;

int to_ms(double seconds) {
    if (std::isnan(seconds) || seconds <= 0) return 1;
    return static_cast<int>(std::ceil(std::min(seconds, MAX_SECONDS) * 1000.0));
}

// The state one exchange shares with WinHTTP's callback threads. It lives
// until WinHTTP reports the request handle closed: freed by the caller, or
// by the callback when the caller could not wait for that.
struct Exchange {
    std::mutex lock;
    std::condition_variable signal;

    HINTERNET request = nullptr;
    bool request_closed = false;  // WinHttpCloseHandle was called on it
    bool closing_seen = false;    // WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING
    bool orphaned = false;        // the caller left; the callback frees

    bool connected = false;  // TCP and TLS up, request about to be sent
    bool sent = false;
    bool headers = false;
    bool data_checked = false;
    DWORD data_available = 0;
    bool read_done = false;
    DWORD read_bytes = 0;
    bool write_done = false;
    DWORD written = 0;
    bool failed = false;
    DWORD error = 0;
    DWORD secure_flags = 0;
    Steady::time_point last_progress = Steady::now();

    // Checked in the callback before the request is sent.
    bool check_certificate = false;
    TrustAnchors anchors = nullptr;  // the bundle's store; nullptr: the system's
    std::wstring server_name;
    std::string certificate_error;

    // Buffers WinHTTP reads from and writes to while a call is pending.
    std::string body;
    std::vector<char> buffer = std::vector<char>(READ_CHUNK);

    ~Exchange() { release_trust_anchors(anchors); }
};

// Closes the request handle once, from whichever side gets there first.
void close_request(Exchange& ex) {
    HINTERNET handle = nullptr;
    {
        std::lock_guard<std::mutex> guard(ex.lock);
        if (ex.request_closed || !ex.request) return;
        ex.request_closed = true;
        handle = ex.request;
    }
    ::WinHttpCloseHandle(handle);
}

std::string certificate_status_text(DWORD code) {
    switch (code) {
        case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
        case static_cast<DWORD>(CERT_E_CHAINING): return "the certificate chain does not lead to a trusted CA";
        case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return "the certificate does not name the host";
        case static_cast<DWORD>(CERT_E_EXPIRED): return "the certificate has expired or is not yet valid";
        case static_cast<DWORD>(CERT_E_WRONG_USAGE): return "the certificate is not for server authentication";
        case static_cast<DWORD>(CERT_E_REVOKED): return "the certificate was revoked";
        default: return detail::net_error_text(code);
    }
}

// A chain engine whose only trust anchors are the certificates of `anchors`
// (CA certificates among them count as anchors too), or nullptr when the
// system has no such engine.
HCERTCHAINENGINE exclusive_engine(HCERTSTORE anchors) {
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hExclusiveRoot = anchors;
    config.dwExclusiveFlags = CERT_CHAIN_EXCLUSIVE_ENABLE_CA_FLAG;
    HCERTCHAINENGINE engine = nullptr;
    if (!::CertCreateCertificateChainEngine(&config, &engine)) return nullptr;
    return engine;
}

// Whether the last certificate of `chain` is one of `anchors`.
bool ends_in(PCCERT_CHAIN_CONTEXT chain, HCERTSTORE anchors) {
    if (!chain || chain->cChain == 0) return false;
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    if (!simple || simple->cElement == 0) return false;
    PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT found = ::CertFindCertificateInStore(anchors, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, top, nullptr);
    if (!found) return false;
    ::CertFreeCertificateContext(found);
    return true;
}

// The server's certificate chain checked against the bundle (or the system
// store) and for the server name; empty when it passes, else why not.
std::string check_server_certificate(HINTERNET request, const Exchange& ex) {
    PCCERT_CONTEXT cert = nullptr;
    DWORD size = sizeof cert;
    if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert)
        return "cannot read the server's certificate: " + detail::net_error_text(::GetLastError());

    HCERTSTORE anchors = static_cast<HCERTSTORE>(ex.anchors);
    HCERTCHAINENGINE engine = anchors ? exclusive_engine(anchors) : nullptr;
    // Without an exclusive engine the bundle joins the chain search and the
    // chain must end in one of its certificates.
    const bool must_end_in_bundle = anchors && !engine;

    LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;

    HCERTSTORE extra = cert->hCertStore;
    HCERTSTORE collection = nullptr;
    if (must_end_in_bundle) {
        collection = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
        if (collection) {
            ::CertAddStoreToCollection(collection, cert->hCertStore, 0, 0);
            ::CertAddStoreToCollection(collection, anchors, 0, 0);
            extra = collection;
        }
    }
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    std::string error;
    if (!::CertGetCertificateChain(engine, cert, nullptr, extra, &para, 0, nullptr, &chain)) {
        error = "cannot build the certificate chain: " + detail::net_error_text(::GetLastError());
    } else {
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.fdwChecks = must_end_in_bundle ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
        ssl.pwszServerName = const_cast<wchar_t*>(ex.server_name.c_str());
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
            error = "cannot check the certificate chain: " + detail::net_error_text(::GetLastError());
        } else if (status.dwError != 0) {
            error = certificate_status_text(status.dwError);
        } else if (must_end_in_bundle && !ends_in(chain, anchors)) {
            error = certificate_status_text(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
        }
        ::CertFreeCertificateChain(chain);
    }
    if (collection) ::CertCloseStore(collection, 0);
    if (engine) ::CertFreeCertificateChainEngine(engine);
    ::CertFreeCertificateContext(cert);
    return error;
}

// Whether two socket addresses are the same address and port.
bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

// Shuts the request's connection down, so that nothing more can be sent on
// it. Closing the request handle in the SENDING_REQUEST callback aborts the
// send on Windows; Wine sends the request all the same, so the connection
// itself is found among the process's sockets by its two endpoints (which
// WinHTTP reports) and shut down.
void shut_connection(HINTERNET request) {
    WINHTTP_CONNECTION_INFO info{};
    info.cbSize = sizeof info;
    DWORD size = sizeof info;
    if (!::WinHttpQueryOption(request, WINHTTP_OPTION_CONNECTION_INFO, &info, &size)) return;
    // Socket handles are kernel handles: multiples of 4, low in the table.
    constexpr std::uintptr_t MAX_HANDLE = 0x40000;
    for (std::uintptr_t value = 4; value < MAX_HANDLE; value += 4) {
        const SOCKET s = static_cast<SOCKET>(value);
        sockaddr_storage local{};
        int length = sizeof local;
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
        if (!same_endpoint(local, info.LocalAddress)) continue;
        sockaddr_storage peer{};
        length = sizeof peer;
        if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        if (!same_endpoint(peer, info.RemoteAddress)) continue;
        ::shutdown(s, SD_BOTH);
        return;
    }
}

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* ex = reinterpret_cast<Exchange*>(context);
    if (!ex) return;  // the session's and the connection's own notices
    if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) {
        // TCP and TLS are up; nothing of the request is sent yet.
        std::string refused;
        if (ex->check_certificate) refused = check_server_certificate(handle, *ex);
        {
            std::lock_guard<std::mutex> guard(ex->lock);
            ex->last_progress = Steady::now();
            if (refused.empty()) {
                ex->connected = true;
            } else {
                ex->certificate_error = refused;
            }
            ex->signal.notify_all();
        }
        if (!refused.empty()) {
            shut_connection(handle);
            close_request(*ex);
        }
        return;
    }
    bool free_now = false;
    {
        std::lock_guard<std::mutex> guard(ex->lock);
        switch (status) {
            case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
                ex->sent = true;
                ex->connected = ex->certificate_error.empty();
                break;
            case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: ex->headers = true; break;
            case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
                ex->data_checked = true;
                ex->data_available = info && length >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0;
                break;
            case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
                ex->write_done = true;
                ex->written = info && length >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0;
                break;
            case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
                ex->read_done = true;
                ex->read_bytes = length;
                break;
            case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
                if (!ex->failed) {
                    ex->failed = true;
                    ex->error = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
                }
                break;
            case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
                if (info && length >= sizeof(DWORD)) ex->secure_flags = *static_cast<DWORD*>(info);
                break;
            case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
                ex->closing_seen = true;
                free_now = ex->orphaned;
                break;
            default: break;
        }
        ex->last_progress = Steady::now();
        // Under the lock: once it is released, the caller may free the exchange.
        if (!free_now) ex->signal.notify_all();
    }
    if (free_now) delete ex;
}

struct HandleCloser {
    void operator()(void* h) const {
        if (h) ::WinHttpCloseHandle(static_cast<HINTERNET>(h));
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string secure_failure_text(DWORD flags) {
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return "the certificate chain does not lead to a trusted CA";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return "the certificate does not name the host";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return "the certificate has expired or is not yet valid";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) return "the certificate is not for server authentication";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "the certificate was revoked";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return "the certificate is invalid";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) return "the TLS handshake failed";
    return {};
}

// The text of a WinHTTP failure, in the words of the Linux client where it
// has the same failure.
std::string failure_text(DWORD code, const HttpRequest& request, const std::string& connect_host, int port,
                         bool connected, DWORD secure_flags) {
    // Wine passes some socket errors through as they are.
    if (code == WSAETIMEDOUT) code = ERROR_WINHTTP_TIMEOUT;
    if (code == WSAECONNREFUSED) code = ERROR_WINHTTP_CANNOT_CONNECT;
    if (code == WSAECONNRESET || code == WSAECONNABORTED) code = ERROR_WINHTTP_CONNECTION_ERROR;
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
            if (connected) return detail::stalled_error(request.timeout);
            return "Failed to connect to " + connect_host + " port " + std::to_string(port) + ": Timed out";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "Could not resolve host: " + connect_host;
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "Failed to connect to " + connect_host + " port " + std::to_string(port) + ": Connection refused";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "Connection reset or closed by the server";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "Invalid or empty reply from the server";
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: {
            std::string why = secure_failure_text(secure_flags);
            if (why.empty() && code == ERROR_WINHTTP_SECURE_INVALID_CA) why = "the certificate chain does not lead to a trusted CA";
            if (why.empty() && code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID) why = "the certificate does not name the host";
            if (why.empty() && code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID) why = "the certificate has expired or is not yet valid";
            if (why.empty()) why = "the TLS handshake or the certificate check failed (WinHTTP error " + std::to_string(code) + ")";
            return "TLS failure: " + why;
        }
        default: return detail::net_error_text(code);
    }
}

// Where to connect: the URL's host, or an address (pinned, of one family, or
// allowed by the local policy).
struct Target {
    std::string connect_to;  // name or address given to WinHttpConnect
    bool is_address = false;  // an address chosen here rather than the URL's host
    std::string error;
    bool refused_by_policy = false;
};

bool is_address_literal(const std::string& text, int& family) {
    unsigned char buf[16];
    if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) {
        family = 6;
        return true;
    }
    if (::inet_pton(AF_INET, text.c_str(), buf) == 1) {
        family = 4;
        return true;
    }
    return false;
}

Target choose_target(const HttpRequest& request, const std::string& host, int port) {
    Target target;
    bool restricted = false;
    if (target_policy_applies()) {
        auto policy = local_policy();
        restricted = policy && policy->restricts_targets();
    }
    if (!request.pinned_address.empty()) {
        int family = 0;
        if (!start_sockets() || !is_address_literal(request.pinned_address, family) || host.empty() ||
            port <= 0 || port > 65535) {
            target.error = "Invalid pinned address: " + request.pinned_address;
            return target;
        }
        if (restricted && !qv::connection_allowed(host, request.pinned_address)) {
            target.refused_by_policy = true;
            target.error = policy_refusal(host);
            return target;
        }
        target.connect_to = request.pinned_address;
        target.is_address = true;
        return target;
    }
    if (!restricted && request.ip_version == 0) {
        target.connect_to = host;
        return target;
    }
    // Looked up here, so that the address connected to is one that was
    // checked (and of the family asked for).
    std::string error;
    auto addresses = system_resolve(host, error);
    if (!addresses) {
        target.error = "Could not resolve host: " + host;
        return target;
    }
    bool any_of_family = false;
    for (const std::string& address : *addresses) {
        const bool v6 = address.find(':') != std::string::npos;
        if ((request.ip_version == 4 && v6) || (request.ip_version == 6 && !v6)) continue;
        any_of_family = true;
        if (restricted && !qv::connection_allowed(host, address)) continue;
        target.connect_to = address;
        target.is_address = true;
        return target;
    }
    if (!any_of_family) {
        target.error = "Could not resolve host: " + host + " (no IPv" + std::to_string(request.ip_version) + " address)";
        return target;
    }
    target.refused_by_policy = true;
    target.error = policy_refusal(host);
    return target;
}

// The Host header: the URL's host, with the port when it is not the
// scheme's own.
std::string host_header(const std::string& host, int port, bool https) {
    std::string value = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != (https ? 443 : 80)) value += ":" + std::to_string(port);
    return value;
}

class Waiter {
public:
    Waiter(Exchange& ex, const HttpRequest& request, double connect_limit, double total_limit)
        : ex_(ex), request_(request), start_(Steady::now()), connect_limit_(connect_limit), total_limit_(total_limit) {}

    enum class Outcome { done, failed, cancelled, stalled, timed_out, connect_timed_out };

    // Waits until `ready` holds (checked under the lock), the exchange fails
    // or a limit ends it. `on_connect` runs (outside the lock) once the
    // connection is seen to be up.
    template <typename Ready, typename OnConnect>
    Outcome wait(Ready ready, OnConnect on_connect) {
        std::unique_lock<std::mutex> guard(ex_.lock);
        for (;;) {
            if (ex_.connected && !connect_reported_) {
                connect_reported_ = true;
                guard.unlock();
                on_connect();
                guard.lock();
                continue;
            }
            if (ready()) return Outcome::done;
            if (ex_.failed || !ex_.certificate_error.empty()) return Outcome::failed;
            if (detail::cancel_requested(request_)) return Outcome::cancelled;
            const auto now = Steady::now();
            const double elapsed = seconds(now - start_);
            if (total_limit_ > 0 && elapsed >= total_limit_) return Outcome::timed_out;
            if (!ex_.connected && elapsed >= connect_limit_ + STOP_CHECK_SECONDS) return Outcome::connect_timed_out;
            if (ex_.connected && seconds(now - ex_.last_progress) >= request_.timeout + STOP_CHECK_SECONDS)
                return Outcome::stalled;
            ex_.signal.wait_for(guard, std::chrono::duration<double>(STOP_CHECK_SECONDS));
        }
    }

    double elapsed() const { return seconds(Steady::now() - start_); }

private:
    static double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

    Exchange& ex_;
    const HttpRequest& request_;
    const Steady::time_point start_;
    const double connect_limit_;
    const double total_limit_;
    bool connect_reported_ = false;
};

// Closes the request and waits (briefly) for WinHTTP to let go of the
// exchange; frees it, or leaves that to the callback.
void finish(Exchange* ex) {
    close_request(*ex);
    bool free_now = true;
    {
        std::unique_lock<std::mutex> guard(ex->lock);
        if (ex->request) {
            ex->signal.wait_for(guard, std::chrono::duration<double>(CLOSE_WAIT_SECONDS),
                                [&] { return ex->closing_seen; });
            if (!ex->closing_seen) {
                ex->orphaned = true;
                free_now = false;
            }
        }
    }
    if (free_now) delete ex;
}

}  // namespace

HttpResponse http_request(const HttpRequest& request) {
    if (!request.named_pipe.empty()) return detail::pipe_http_request(request.named_pipe, request);
    HttpResponse response;
    response.error = detail::header_error(request.headers);
    if (!response.error.empty()) return response;

    const detail::TimeLimits limits = detail::time_limits(request);
    if (!limits.error.empty()) {
        response.error = limits.error;
        return response;
    }
    if (!request.unix_socket.empty()) {
        response.error = "Unix sockets are not supported by the Windows HTTP client";
        return response;
    }
    const std::string scheme = detail::url_scheme(request.url);
    if (scheme != "http" && scheme != "https") {
        response.error = "Unsupported protocol: " + scheme;
        return response;
    }
    const bool https = scheme == "https";
    const std::string host = detail::url_host(request.url);
    const int port = detail::url_port(request.url);
    if (host.empty() || port <= 0 || port > 65535) {
        response.error = "URL malformed: " + request.url;
        return response;
    }

    const Target target = choose_target(request, host, port);
    if (!target.error.empty()) {
        response.error = target.error;
        response.refused_by_policy = target.refused_by_policy;
        return response;
    }

    Handle session(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                 WINHTTP_FLAG_ASYNC));
    if (!session) {
        response.error = "Cannot open a WinHTTP session: " + detail::net_error_text(::GetLastError());
        return response;
    }
    const int connect_ms = to_ms(limits.connect);
    const int io_ms = to_ms(bounded_wait(request.timeout));
    ::WinHttpSetTimeouts(session.get(), connect_ms, connect_ms, io_ms, io_ms);
    if (::WinHttpSetStatusCallback(session.get(), on_status, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
        response.error = "Cannot set up WinHTTP: " + detail::net_error_text(::GetLastError());
        return response;
    }
    Handle connection(::WinHttpConnect(session.get(), widen(target.connect_to).c_str(),
                                       static_cast<INTERNET_PORT>(port), 0));
    if (!connection) {
        response.error = "Cannot connect to " + target.connect_to + ": " + detail::net_error_text(::GetLastError());
        return response;
    }

    auto* ex = new Exchange;
    ex->body = request.body;
    DWORD open_flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (https) open_flags |= WINHTTP_FLAG_SECURE;
    HINTERNET handle = ::WinHttpOpenRequest(connection.get(), widen(request.method).c_str(),
                                            widen(detail::url_target(request.url)).c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, open_flags);
    if (!handle) {
        response.error = "Cannot open the request: " + detail::net_error_text(::GetLastError());
        delete ex;
        return response;
    }
    ex->request = handle;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ex);
    ::WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION |
                     WINHTTP_DISABLE_KEEP_ALIVE;
    ::WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);

    if (https) {
        DWORD security = 0;
        if (!request.verify_tls) {
            security = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                       SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
        } else {
            if (!request.ca_bundle.empty()) {
                // The bundle, parsed once per process (net/trust_store.h).
                ex->anchors = shared_trust_store(request.ca_bundle).acquire();
                if (!ex->anchors) {
                    response.error = "TLS failure: cannot read the CA bundle " + request.ca_bundle;
                    finish(ex);
                    return response;
                }
                security |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
                ex->check_certificate = true;
            }
            if (target.is_address) {
                security |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
                ex->check_certificate = true;
            }
            ex->server_name = widen(host);
        }
        if (security != 0 && !::WinHttpSetOption(handle, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security)) {
            response.error = "Cannot set the TLS options: " + detail::net_error_text(::GetLastError());
            finish(ex);
            return response;
        }
    }

    std::wstring header_block;
    // Host first, as every client sends it (WinHTTP would add its own last).
    if (!detail::has_header(request.headers, "Host"))
        header_block += L"Host: " + widen(host_header(host, port, https)) + L"\r\n";
    for (const auto& [name, value] : request.headers) header_block += widen(name) + L": " + widen(value) + L"\r\n";
    if (!header_block.empty() &&
        !::WinHttpAddRequestHeaders(handle, header_block.c_str(), static_cast<DWORD>(header_block.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        response.error = "Cannot add the request headers: " + detail::net_error_text(::GetLastError());
        finish(ex);
        return response;
    }

    Waiter waiter(*ex, request, limits.connect, limits.total);
    auto on_connect = [&] {
        response.connected = true;
        if (request.on_connected) {
            try {
                request.on_connected();
            } catch (...) {
            }
        }
    };
    auto fail = [&](Waiter::Outcome outcome) {
        std::lock_guard<std::mutex> guard(ex->lock);
        response.connected = response.connected || ex->connected;
        switch (outcome) {
            case Waiter::Outcome::cancelled: response.error = detail::CANCELLED_ERROR; break;
            case Waiter::Outcome::stalled: response.error = detail::stalled_error(request.timeout); break;
            case Waiter::Outcome::timed_out:
                response.error = "Operation timed out after " + std::to_string(static_cast<long long>(waiter.elapsed() * 1000)) +
                                 " milliseconds";
                break;
            case Waiter::Outcome::connect_timed_out:
                response.error = "Failed to connect to " + target.connect_to + " port " + std::to_string(port) + ": Timed out";
                break;
            default:
                if (!ex->certificate_error.empty()) {
                    response.error = "TLS failure: " + ex->certificate_error;
                } else {
                    response.error = failure_text(ex->error, request, target.connect_to, port, ex->connected, ex->secure_flags);
                }
                break;
        }
        response.body.clear();
        response.headers.clear();
        response.status = 0;
    };

    // Send the head, then the body in pieces, each piece's completion
    // counting as progress.
    auto failed_call = [&] {
        {
            std::lock_guard<std::mutex> guard(ex->lock);
            ex->failed = true;
            ex->error = ::GetLastError();
        }
        fail(Waiter::Outcome::failed);
        finish(ex);
        return response;
    };
    const DWORD body_size = static_cast<DWORD>(ex->body.size());
    if (!::WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, body_size, context))
        return failed_call();
    auto outcome = waiter.wait([&] { return ex->sent; }, on_connect);
    if (outcome != Waiter::Outcome::done) {
        fail(outcome);
        finish(ex);
        return response;
    }
    for (std::size_t at = 0; at < ex->body.size();) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(WRITE_CHUNK, ex->body.size() - at));
        {
            std::lock_guard<std::mutex> guard(ex->lock);
            ex->write_done = false;
            ex->written = 0;
        }
        if (!::WinHttpWriteData(handle, ex->body.data() + at, piece, nullptr)) return failed_call();
        outcome = waiter.wait([&] { return ex->write_done; }, on_connect);
        if (outcome != Waiter::Outcome::done) {
            fail(outcome);
            finish(ex);
            return response;
        }
        std::lock_guard<std::mutex> guard(ex->lock);
        at += ex->written > 0 ? ex->written : piece;
    }

    // The reply's head.
    if (!::WinHttpReceiveResponse(handle, nullptr)) {
        {
            std::lock_guard<std::mutex> guard(ex->lock);
            ex->failed = true;
            ex->error = ::GetLastError();
        }
        fail(Waiter::Outcome::failed);
        finish(ex);
        return response;
    }
    outcome = waiter.wait([&] { return ex->headers; }, on_connect);
    if (outcome != Waiter::Outcome::done) {
        fail(outcome);
        finish(ex);
        return response;
    }
    if (!response.connected) on_connect();
    DWORD status = 0;
    DWORD size = sizeof status;
    if (::WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                              &status, &size, WINHTTP_NO_HEADER_INDEX))
        response.status = static_cast<long>(status);
    size = 0;
    ::WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                          &size, WINHTTP_NO_HEADER_INDEX);
    if (size > 0) {
        std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
        if (::WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                                  WINHTTP_NO_HEADER_INDEX)) {
            raw.resize(size / sizeof(wchar_t));
            const std::string head = narrow(raw);
            std::size_t at = 0;
            while (at < head.size()) {
                std::size_t end = head.find("\r\n", at);
                if (end == std::string::npos) end = head.size();
                if (end > at) detail::take_header_line(std::string_view(head).substr(at, end - at), response);
                at = end + 2;
            }
        }
    }

    // The body, up to the limit: ask how much has arrived (a wait that the
    // stop request can end), then read that much, which does not block.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(ex->lock);
            ex->data_checked = false;
            ex->data_available = 0;
        }
        if (!::WinHttpQueryDataAvailable(handle, nullptr)) return failed_call();
        outcome = waiter.wait([&] { return ex->data_checked; }, on_connect);
        if (outcome != Waiter::Outcome::done) {
            fail(outcome);
            finish(ex);
            return response;
        }
        DWORD available = 0;
        {
            std::lock_guard<std::mutex> guard(ex->lock);
            available = ex->data_available;
        }
        if (available == 0) break;  // the end of the body
        while (available > 0) {
            const std::size_t room = request.max_reply - std::min(request.max_reply, response.body.size());
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>({READ_CHUNK, room + 1, available}));
            {
                std::lock_guard<std::mutex> guard(ex->lock);
                ex->read_done = false;
                ex->read_bytes = 0;
            }
            if (!::WinHttpReadData(handle, ex->buffer.data(), want, nullptr)) return failed_call();
            outcome = waiter.wait([&] { return ex->read_done; }, on_connect);
            if (outcome != Waiter::Outcome::done) {
                fail(outcome);
                finish(ex);
                return response;
            }
            DWORD got = 0;
            {
                std::lock_guard<std::mutex> guard(ex->lock);
                got = ex->read_bytes;
            }
            if (got == 0) break;
            if (response.body.size() + got > request.max_reply) {
                response.error = detail::too_large_error(request.max_reply);
                response.body.clear();
                response.headers.clear();
                response.status = 0;
                finish(ex);
                return response;
            }
            response.body.append(ex->buffer.data(), got);
            available -= std::min(available, got);
        }
    }
    finish(ex);
    response.ok = true;
    return response;
}

}  // namespace qv::net
