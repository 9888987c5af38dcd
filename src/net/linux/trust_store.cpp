// The trust store on OpenSSL: a bundle file read into an X509_STORE, and
// libcurl's TLS contexts verifying against the shared store.
#include "net/trust_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace qv::net {

namespace {

// The reason OpenSSL gave for the last failure, for a log line.
std::string openssl_reason() {
    unsigned long code = ERR_peek_last_error();
    char text[256] = {0};
    if (code) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return code ? std::string(text) : std::string("no certificate found");
}

// A store of the certificates in `path`, or nullptr with `error` set.
X509_STORE* load_store(const std::string& path, std::string& error) {
    X509_STORE* store = X509_STORE_new();
    if (!store) {
        error = "out of memory";
        return nullptr;
    }
    // Loads every certificate (and CRL) of the PEM file; fails when there is none.
    if (X509_STORE_load_file(store, path.c_str()) != 1) {
        error = openssl_reason();
        X509_STORE_free(store);
        return nullptr;
    }
    // The flags libcurl sets on the store it builds itself: a certificate of
    // the bundle is a trust anchor also when it is not self-signed, and
    // trusted certificates are preferred while the chain is built.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

// The chain the server sent, verified against the shared store with the
// parameters OpenSSL set up for this connection (purpose, depth, security
// level); the outcome and the chain go back to the connection's own context.
int verify_with_shared_store(X509_STORE_CTX* connection, void* user) {
    auto* trust = static_cast<TrustStore*>(user);
    X509_STORE* store = trust->acquire();
    X509_STORE_CTX* own = X509_STORE_CTX_new();
    int ok = 0;
    if (!store || !own ||
        X509_STORE_CTX_init(own, store, X509_STORE_CTX_get0_cert(connection), X509_STORE_CTX_get0_untrusted(connection)) != 1 ||
        X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(own), X509_STORE_CTX_get0_param(connection)) != 1) {
        X509_STORE_CTX_set_error(connection, X509_V_ERR_UNSPECIFIED);
    } else {
        ok = X509_verify_cert(own) == 1 ? 1 : 0;
        X509_STORE_CTX_set_error(connection, X509_STORE_CTX_get_error(own));
        X509_STORE_CTX_set_error_depth(connection, X509_STORE_CTX_get_error_depth(own));
        if (STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(own)) X509_STORE_CTX_set0_verified_chain(connection, chain);
    }
    X509_STORE_CTX_free(own);
    if (store) X509_STORE_free(store);
    return ok;
}

// libcurl (7.88) sets up the context's own store after this call and keeps
// a per-handle cache of it, so the shared store is not put in the context:
// the context's store stays empty (no CA file is named) and the peer's chain
// is verified against the shared store instead.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), verify_with_shared_store, user);
    return CURLE_OK;
}

}  // namespace

namespace detail {

bool file_stamp(const std::string& path, FileStamp& stamp, std::string& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    stamp = FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
    return true;
}

TrustAnchors load_anchors(const std::string& path, std::string& error) { return load_store(path, error); }

TrustAnchors add_reference(TrustAnchors anchors) {
    return anchors && X509_STORE_up_ref(anchors) == 1 ? anchors : nullptr;
}

}  // namespace detail

void release_trust_anchors(TrustAnchors anchors) {
    if (anchors) X509_STORE_free(anchors);
}

bool use_shared_trust_store(void* curl, const std::string& url, const std::string& bundle_path) {
    if (url.compare(0, 8, "https://") != 0) return false;
    TrustStore& trust = shared_trust_store(bundle_path);
    X509_STORE* store = trust.acquire();
    if (!store) return false;
    X509_STORE_free(store);
    CURL* h = static_cast<CURL*>(curl);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &trust);
    return true;
}

}  // namespace qv::net
