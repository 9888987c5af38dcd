// The HTTP client on libcurl: one fresh connection per request, driven in
// slices through a multi handle so a cancel or stop request ends it at once.
#include "net/http_client.h"

#include "core/deadline.h"
#include "core/policy.h"
#include "net/http_detail.h"
#include "net/linux/curl_trust_store.h"
#include "net/target_policy.h"
#include "net/trust_store.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qv::net {

namespace {

// Upper bound for time settings handed to libcurl (about 115 days).
constexpr double MAX_SECONDS = 1e7;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long to_ms(double seconds) {
    if (std::isnan(seconds) || seconds <= 0) return 1;
    return static_cast<long>(std::ceil(std::min(seconds, MAX_SECONDS) * 1000.0));
}

using Steady = std::chrono::steady_clock;

struct Transfer {
    const HttpRequest* request = nullptr;
    HttpResponse* response = nullptr;
    bool too_large = false;
    bool stalled = false;
    bool cancelled = false;
    // The local policy refused the address the name resolved to.
    bool refused_by_policy = false;
    std::string host;  // as the URL names it, for the policy's check
    // Progress counters as last seen, and when they last moved.
    curl_off_t down = 0, up = 0;
    Steady::time_point last_progress = Steady::now();
};

// Opens the connection's socket only at an address the local policy allows
// for the URL's host (set for requests of collectors whose targets come from
// the configuration, while a policy restricts targets).
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN && !connection_allowed(t->host, address->addr)) {
        t->refused_by_policy = true;
        return CURL_SOCKET_BAD;
    }
    int type = address->socktype;
#ifdef SOCK_CLOEXEC
    type |= SOCK_CLOEXEC;
#endif
    return ::socket(address->family, type, address->protocol);
}

// Abandons a transfer that moved no data in either direction for the
// request's time-out (libcurl's own low-speed check averages over several
// seconds, which lets a burst of upload hide a silent server).
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (detail::cancel_requested(*t->request)) {
        t->cancelled = true;
        return 1;
    }
    auto now = Steady::now();
    if (dlnow != t->down || ulnow != t->up) {
        t->down = dlnow;
        t->up = ulnow;
        t->last_progress = now;
        return 0;
    }
    if (!t->response->connected) return 0;  // connecting: the connect time-out applies
    double idle = std::chrono::duration<double>(now - t->last_progress).count();
    if (idle >= t->request->timeout) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * nmemb;
    if (t->response->body.size() + n > t->request->max_reply) {
        t->too_large = true;
        return 0;  // makes libcurl abort the transfer
    }
    t->response->body.append(data, n);
    return n;
}

size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * nmemb;
    detail::take_header_line(std::string_view(data, n), *t->response);
    return n;
}

int on_prereq(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->response->connected = true;
    t->last_progress = Steady::now();
    if (t->request->on_connected) {
        try {
            t->request->on_connected();
        } catch (...) {
        }
    }
    return CURL_PREREQFUNC_OK;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs the transfer of `h` in slices of STOP_CHECK_SECONDS, so that the
// cancel flag, the exit request and the thread's deadline end it within one
// slice in any phase (libcurl's own progress calls may be a second apart).
// One multi handle per thread, kept like the easy handle.
CURLcode perform(CURL* h, Transfer& t) {
    thread_local std::unique_ptr<CURLM, MultiDeleter> multi;
    if (!multi) multi.reset(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    CURLM* m = multi.get();
    if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        bool done = false;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
                rc = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        if (running == 0) {  // ended without a result: not expected
            rc = CURLE_FAILED_INIT;
            break;
        }
        if (detail::cancel_requested(*t.request)) {
            t.cancelled = true;
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(m, nullptr, 0, static_cast<int>(STOP_CHECK_SECONDS * 1000), nullptr);
    }
    curl_multi_remove_handle(m, h);
    return rc;
}
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// TLS sessions kept for resumption, shared by the requests of all threads
// that verify their peers against one CA bundle (a libcurl share handle of
// SSL sessions, one per bundle, kept for the life of the process). libcurl
// resumes a session only for the same host name, port and TLS settings; a
// server that does not take the session up gets a full handshake, whose
// chain and name are verified against the shared trust store as always.
class SessionShare {
public:
    SessionShare() : share_(curl_share_init()) {
        if (!share_) return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SessionShare::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SessionShare::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        if (curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
            curl_share_cleanup(share_);
            share_ = nullptr;
        }
    }
    CURLSH* get() const { return share_; }

private:
    static std::mutex& mutex_of(void* user, curl_lock_data data) {
        auto* self = static_cast<SessionShare*>(user);
        const auto i = static_cast<std::size_t>(data);
        return self->mutexes_[i < LOCKS ? i : 0];
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) { mutex_of(user, data).lock(); }
    static void unlock(CURL*, curl_lock_data data, void* user) { mutex_of(user, data).unlock(); }

    static constexpr std::size_t LOCKS = CURL_LOCK_DATA_LAST;
    std::mutex mutexes_[LOCKS];
    CURLSH* share_ = nullptr;
};

// The session share of the requests trusting `bundle_path` (empty: the
// system trust store) as parsed for the `generation`-th time; nullptr when
// libcurl cannot make one. A bundle read anew starts an empty share, so no
// session verified against the earlier store is resumed.
CURLSH* session_share(const std::string& bundle_path, int generation) {
    struct Entry {
        int generation = 0;
        SessionShare* share = nullptr;
    };
    static std::mutex mutex;
    // Never freed (nor the shares of earlier generations): handles of other
    // threads may still name a share until their next request, and at exit.
    static auto* shares = new std::map<std::string, Entry>();
    std::lock_guard<std::mutex> lock(mutex);
    Entry& entry = (*shares)[bundle_path];
    if (!entry.share || entry.generation != generation) entry = Entry{generation, new SessionShare()};
    return entry.share->get();
}

// The share of the requests that resume no session: nothing is stored in it.
// Every request names a share, because a handle that ran without one keeps a
// session list of its own, which libcurl (7.88) drops without freeing when a
// share is named later.
CURLSH* no_session_share() {
    static SessionShare* share = new SessionShare();  // never freed, as above
    return share->get();
}

}  // namespace

HttpResponse http_request(const HttpRequest& request) {
    if (!request.named_pipe.empty()) {
        HttpResponse response;
        response.error = "Named pipes are a Windows facility: " + request.named_pipe;
        return response;
    }
    global_init();
    HttpResponse response;
    Transfer transfer;
    transfer.request = &request;
    transfer.response = &response;

    response.error = detail::header_error(request.headers);
    if (!response.error.empty()) return response;

    const detail::TimeLimits limits = detail::time_limits(request);
    if (!limits.error.empty()) {
        response.error = limits.error;
        return response;
    }
    const double connect_limit = limits.connect;
    const double total_limit = limits.total;

    // One easy handle per thread, reset for every request: libcurl keeps its
    // internal multi handle (and the socket pair it wakes itself with) with
    // the easy handle, so a fresh handle per request costs a socket pair and
    // the set-up of both. Connections are still never reused (FORBID_REUSE,
    // FRESH_CONNECT below); the reset clears every option of the last request.
    thread_local std::unique_ptr<CURL, CurlDeleter> curl;
    if (!curl) curl.reset(curl_easy_init());
    if (!curl) {
        response.error = "Cannot initialise libcurl";
        return response;
    }
    CURL* h = curl.get();
    curl_easy_reset(h);
    char errbuf[CURL_ERROR_SIZE] = {0};

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (next) {
            (void)header_list.release();
            header_list.reset(next);
        }
        return next != nullptr;
    };
    bool headers_ok = true;
    for (const auto& [name, value] : request.headers) {
        // "Name;" sends a header with an empty value; "Name:" would remove it.
        headers_ok &= add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    auto has = [&](std::string_view name) { return detail::has_header(request.headers, name); };
    if (!has("Accept")) headers_ok &= add_header("Accept:");
    if (!has("Expect")) headers_ok &= add_header("Expect:");
    if (!has("Content-Type") && !request.body.empty()) headers_ok &= add_header("Content-Type:");
    if (!headers_ok) {
        response.error = "Out of memory building headers";
        return response;
    }

    // The handle's name cache outlives the request: drop the address pinned
    // by this thread's last request before anything else is looked up.
    // It is cleared only once the removal is handed to the handle.
    thread_local std::string last_pinned;
    std::unique_ptr<curl_slist, SlistDeleter> resolve_list;
    if (!last_pinned.empty()) {
        resolve_list.reset(curl_slist_append(nullptr, ("-" + last_pinned).c_str()));
        if (!resolve_list) {
            response.error = "Out of memory building the address pin";
            return response;
        }
    }
    std::string pinned_now;
    if (!request.pinned_address.empty()) {
        std::string host = detail::url_host(request.url);
        int port = detail::url_port(request.url);
        unsigned char buf[16];
        bool v6 = inet_pton(AF_INET6, request.pinned_address.c_str(), buf) == 1;
        bool v4 = !v6 && inet_pton(AF_INET, request.pinned_address.c_str(), buf) == 1;
        if ((!v4 && !v6) || host.empty() || port <= 0 || port > 65535) {
            response.error = "Invalid pinned address: " + request.pinned_address;
            return response;
        }
        std::string entry = host + ":" + std::to_string(port) + ":" +
                            (v6 ? "[" + request.pinned_address + "]" : request.pinned_address);
        curl_slist* next = curl_slist_append(resolve_list.get(), entry.c_str());
        if (!next) {
            response.error = "Out of memory building the address pin";
            return response;
        }
        (void)resolve_list.release();
        resolve_list.reset(next);
        pinned_now = host + ":" + std::to_string(port);
    }
    if (resolve_list) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list.get());
    last_pinned = std::move(pinned_now);
    // No address found by an earlier request of the kept handle is used
    // again: every request looks its name up afresh.
    curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Talk to the server directly: proxy variables in the environment are not ours.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(connect_limit));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    if (total_limit > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_ms(total_limit));
    if (request.ip_version == 4) curl_easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    if (request.ip_version == 6) curl_easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V6));
    if (!request.unix_socket.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());

    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
    if (!request.ca_bundle.empty()) {
        // Trust this bundle alone, not the system store as well.
        curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_bundle.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    // The bundle (or the system's) is parsed once per process and shared by
    // all requests (net/trust_store.h); libcurl then loads no CA file of its
    // own. The chain and the name are verified on every full handshake.
    // A verified request may resume a TLS session of an earlier verified
    // request to the same host and port with the same bundle (this saves the
    // server's chain, its decoding and its check on each upload): the chain
    // was verified when that session was made, and libcurl checks the name
    // against its certificate again. Any other request resumes nothing and
    // leaves nothing to resume.
    CURLSH* share = nullptr;
    if (request.verify_tls && use_shared_trust_store(h, request.url, request.ca_bundle))
        share = session_share(request.ca_bundle, shared_trust_store(request.ca_bundle).loads());
    const bool resume = share != nullptr;
    if (!share) share = no_session_share();
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, resume ? 1L : 0L);

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
    if (target_policy_applies()) {
        if (auto policy = local_policy(); policy && policy->restricts_targets()) {
            transfer.host = detail::url_host(request.url);
            curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
            curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
        }
    }

    CURLcode rc = perform(h, transfer);
    if (rc == CURLE_OK) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
        response.ok = true;
        return response;
    }
    if (transfer.refused_by_policy) {
        response.refused_by_policy = true;
        response.error = policy_refusal(transfer.host);
    } else if (transfer.cancelled) {
        response.error = detail::CANCELLED_ERROR;
    } else if (transfer.too_large) {
        response.error = detail::too_large_error(request.max_reply);
    } else if (transfer.stalled) {
        response.error = detail::stalled_error(request.timeout);
    } else {
        response.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    }
    response.body.clear();
    return response;
}

}  // namespace qv::net
