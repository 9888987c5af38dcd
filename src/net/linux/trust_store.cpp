// The trust store on OpenSSL: a bundle file indexed into an X509_STORE, and
// libcurl's TLS contexts verifying against the shared store.
#include "net/trust_store.h"
#include "net/linux/curl_trust_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include "core/linux/fs.h"

namespace qv::net {

// The bundle libcurl trusts by default on Debian (every certificate of
// /etc/ssl/certs in one PEM file).
const char* const SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

namespace {

// The largest CA bundle read (the system's holds about 140 certificates in
// some 220 KiB).
constexpr std::size_t MAX_BUNDLE_BYTES = 16 * 1024 * 1024;

// The reason OpenSSL gave for the last failure, for a log line.
std::string openssl_reason() {
    unsigned long code = ERR_peek_last_error();
    char text[256] = {0};
    if (code) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return code ? std::string(text) : std::string("no certificate found");
}

// Where the bundle's certificates are in the file, found by the hash of
// their subject name. A certificate is read from the file and decoded only
// when a chain check asks for its subject, and is then kept in the store: a
// process that talks to one service holds one or two decoded CA
// certificates instead of all of the system's (about 140, some 850 KiB
// decoded, or some 190 KiB as DER), and an index of a few KiB.
//
// The file stays open for the life of the store, so a bundle replaced by
// renaming a new file over it (as update-ca-certificates does) or removed
// still serves the store made from it. Each entry keeps the SHA-256 of the
// certificate it was made from: a bundle rewritten in place is found out
// and its new bytes are never taken for the old certificate (the store then
// finds no certificate there until the new file is loaded).
struct BundleIndex {
    struct Entry {
        unsigned long subject_hash = 0;
        bool trusted_form = false;  // "TRUSTED CERTIFICATE": with trust settings
        std::uint32_t length = 0;   // of the PEM block, in bytes
        off_t offset = 0;           // of the PEM block in the file
        std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};  // of the DER
    };
    int fd = -1;
    std::vector<Entry> entries;  // sorted by subject_hash

    BundleIndex() = default;
    BundleIndex(const BundleIndex&) = delete;
    BundleIndex& operator=(const BundleIndex&) = delete;
    ~BundleIndex() {
        if (fd >= 0) ::close(fd);
    }
};

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256_of(const unsigned char* data, long len) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
    SHA256(data, static_cast<size_t>(len), out.data());
    return out;
}

X509* decode(const unsigned char* data, long len, bool trusted_form) {
    const unsigned char* p = data;
    return trusted_form ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len);
}

// Where the PEM block that ends at `end` begins: the reader skips whatever
// lines come before a block's "-----BEGIN " line, and those are not read
// again. The block of `der_length` bytes of DER is at most about 1.4 times
// that in base64 with its line ends, plus its BEGIN, END and header lines.
off_t block_start(int fd, off_t start, off_t end, long der_length) {
    const off_t window = std::min<off_t>(end - start, 2 * static_cast<off_t>(der_length) + 8192);
    std::vector<char> text(static_cast<size_t>(window));
    if (!pread_all(fd, text.data(), text.size(), static_cast<std::uint64_t>(end - window))) return start;
    static constexpr std::string_view BEGIN = "-----BEGIN ";
    const auto at = std::string_view(text.data(), text.size()).rfind(BEGIN);
    return at == std::string_view::npos ? start : end - window + static_cast<off_t>(at);
}

// The certificate of entry `e`, read again from the bundle file; nullptr
// when the file no longer holds the same certificate there.
X509* read_entry(const BundleIndex& index, const BundleIndex::Entry& e) {
    std::vector<char> block(e.length);
    if (!pread_all(index.fd, block.data(), block.size(), static_cast<std::uint64_t>(e.offset))) return nullptr;
    BIO* in = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (!in) return nullptr;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    X509* x = nullptr;
    if (PEM_read_bio(in, &name, &header, &data, &len) == 1 &&
        (std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0) == e.trusted_form && sha256_of(data, len) == e.digest)
        x = decode(data, len, e.trusted_form);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(in);
    return x;
}

// The store's look-up by subject name: decodes the bundle's certificates of
// that subject into the store and hands back the store's own one (the
// caller takes its reference, as with OpenSSL's directory look-up).
int lookup_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    if (type != X509_LU_X509 || !name) return 0;
    const auto* index = static_cast<const BundleIndex*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (!index || !store) return 0;
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (!ok) return 0;
    auto it = std::lower_bound(index->entries.begin(), index->entries.end(), hash,
                               [](const BundleIndex::Entry& e, unsigned long h) { return e.subject_hash < h; });
    bool added = false;
    for (; it != index->entries.end() && it->subject_hash == hash; ++it) {
        X509* x = read_entry(*index, *it);
        if (!x) continue;
        // OpenSSL fills a certificate's cached extensions (key identifiers,
        // flags) on its first use in a chain check; done here, before the
        // certificate is in the store, so that threads verifying at the same
        // time only ever read it.
        X509_check_purpose(x, -1, 0);
        // Adding a certificate the store holds already is a success too.
        if (X509_NAME_cmp(X509_get_subject_name(x), name) == 0 && X509_STORE_add_cert(store, x) == 1) added = true;
        X509_free(x);
    }
    ERR_clear_error();
    if (!added) return 0;
    int found = 0;
    if (X509_STORE_lock(store) == 1) {
        X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
        X509* x = held ? X509_OBJECT_get0_X509(held) : nullptr;
        // The store keeps its certificates until it is freed, so `ret` may
        // point at the store's certificate without a reference of its own.
        if (x && X509_OBJECT_set1_X509(ret, x) == 1) {
            X509_free(x);
            found = 1;
        }
        X509_STORE_unlock(store);
    }
    return found;
}

void free_index(X509_LOOKUP* lookup) {
    delete static_cast<BundleIndex*>(X509_LOOKUP_get_method_data(lookup));
    X509_LOOKUP_set_method_data(lookup, nullptr);
}

X509_LOOKUP_METHOD* bundle_lookup_method() {
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("quorvanta CA bundle index");
        if (m && (X509_LOOKUP_meth_set_get_by_subject(m, lookup_by_subject) != 1 ||
                  X509_LOOKUP_meth_set_free(m, free_index) != 1)) {
            X509_LOOKUP_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

// The certificates of the PEM file at `path` as an index, and its CRLs
// added to `store`; false with `error` set when the file cannot be read, a
// certificate in it cannot be decoded, or it holds none.
bool read_bundle(const std::string& path, X509_STORE* store, BundleIndex& index, std::string& error) {
    index.fd = open_regular_file(path, MAX_BUNDLE_BYTES, nullptr, &error);
    if (index.fd < 0) return false;
    // The index keeps its descriptor; the reader gets a copy of its own.
    const int read_fd = ::fcntl(index.fd, F_DUPFD_CLOEXEC, 0);
    FILE* file = read_fd >= 0 ? ::fdopen(read_fd, "r") : nullptr;
    if (!file) {
        error = std::strerror(errno);
        if (read_fd >= 0) ::close(read_fd);
        return false;
    }
    BIO* in = BIO_new_fp(file, BIO_CLOSE);
    if (!in) {
        std::fclose(file);
        error = openssl_reason();
        return false;
    }
    bool ok = true;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        const long start = BIO_tell(in);
        if (PEM_read_bio(in, &name, &header, &data, &len) != 1) {
            const unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();  // the end of the file
            } else {
                error = openssl_reason();
                ok = false;
            }
            break;
        }
        const long end = BIO_tell(in);
        const std::string kind = name;
        BundleIndex::Entry entry;
        entry.trusted_form = kind == PEM_STRING_X509_TRUSTED;
        if (end > static_cast<long>(MAX_BUNDLE_BYTES)) {
            // The file grew past the bound while it was read.
            error = fmt::format("larger than {} bytes", MAX_BUNDLE_BYTES);
            ok = false;
        } else if (kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD || entry.trusted_form) {
            X509* x = decode(data, len, entry.trusted_form);
            if (x) {
                int hashed = 0;
                entry.subject_hash = X509_NAME_hash_ex(X509_get_subject_name(x), nullptr, nullptr, &hashed);
                if (hashed && start >= 0 && end > start) {
                    const off_t begin = block_start(index.fd, start, end, len);
                    entry.offset = begin;
                    entry.length = static_cast<std::uint32_t>(end - begin);
                    entry.digest = sha256_of(data, len);
                    index.entries.push_back(entry);
                }
                X509_free(x);
            }
            if (!x) {
                error = openssl_reason();
                ok = false;
            }
        } else if (kind == PEM_STRING_X509_CRL) {
            const unsigned char* p = data;
            X509_CRL* crl = d2i_X509_CRL(nullptr, &p, len);
            if (!crl || X509_STORE_add_crl(store, crl) != 1) {
                error = openssl_reason();
                ok = false;
            }
            X509_CRL_free(crl);
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!ok) break;
    }
    BIO_free(in);
    if (ok && index.entries.empty()) {
        error = "no certificate found";
        ok = false;
    }
    std::stable_sort(index.entries.begin(), index.entries.end(),
                     [](const BundleIndex::Entry& a, const BundleIndex::Entry& b) { return a.subject_hash < b.subject_hash; });
    return ok;
}

// A store of the certificates in `path`, or nullptr with `error` set.
X509_STORE* load_store(const std::string& path, std::string& error) {
    auto index = std::make_unique<BundleIndex>();
    X509_STORE* store = X509_STORE_new();
    X509_LOOKUP_METHOD* method = bundle_lookup_method();
    if (!store || !method) {
        error = "out of memory";
        X509_STORE_free(store);
        return nullptr;
    }
    if (!read_bundle(path, store, *index, error)) {
        X509_STORE_free(store);
        return nullptr;
    }
    index->entries.shrink_to_fit();
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
    if (!lookup || X509_LOOKUP_set_method_data(lookup, index.get()) != 1) {
        error = "out of memory";
        X509_STORE_free(store);
        return nullptr;
    }
    (void)index.release();  // freed with the look-up, when the store is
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
