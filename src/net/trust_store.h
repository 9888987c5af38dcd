#pragma once
// The CA certificates the agent trusts, read and parsed once per bundle file
// and shared by every HTTPS request of the process, on any thread.
//
// Building a trust store from a bundle of ~140 certificates costs tens of
// milliseconds of CPU; a store is immutable once built, so one store serves
// all requests (OpenSSL counts its references; each TLS context takes one).
// Each request still opens its own connection, looks the name up itself and
// verifies the peer's chain and name against the store in full.
//
// The bundle file is watched: its modification time (with size and inode) is
// looked at no more than once per refresh period, and a changed file is read
// into a new store that later requests use. When the file can no longer be
// read or holds no certificate, the last good store stays in use and one
// warning is logged until the file is readable again.
#include <mutex>
#include <string>

#include <sys/types.h>
#include <time.h>

#include "core/clock.h"

typedef struct x509_store_st X509_STORE;

namespace qv::net {

// Seconds between two looks at a bundle file's modification time.
inline constexpr double TRUST_STORE_REFRESH_SECONDS = 60.0;

// The system trust store as one file: the bundle libcurl trusts by default
// on Debian (every certificate of /etc/ssl/certs in one PEM file).
inline constexpr const char* SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

class TrustStore {
public:
    explicit TrustStore(std::string bundle_path, const Clock& clock = system_clock(),
                        double refresh_seconds = TRUST_STORE_REFRESH_SECONDS);
    ~TrustStore();
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

    // The current store with one reference for the caller (release it with
    // X509_STORE_free), or nullptr while the bundle has never been readable.
    // Thread-safe.
    X509_STORE* acquire();

    const std::string& path() const { return path_; }
    // How many times the bundle file was parsed into a store.
    int loads() const;

private:
    struct FileStamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        timespec mtime{};
    };
    void refresh_locked();

    const std::string path_;
    const Clock& clock_;
    const double refresh_seconds_;
    mutable std::mutex mutex_;
    X509_STORE* store_ = nullptr;
    FileStamp stamp_;
    bool checked_ = false;
    double next_check_ = 0;
    bool failure_logged_ = false;
    int loads_ = 0;
};

// The process-wide store of a bundle file (SYSTEM_CA_BUNDLE for an empty
// path), made on first use and kept for the life of the process.
TrustStore& shared_trust_store(const std::string& bundle_path);

// Makes the libcurl handle `curl` (a CURL*) verify an https:// `url` against
// the shared store of `bundle_path` (empty: the system trust store) instead
// of reading the bundle again for this request: libcurl is told to load no
// CA file or directory of its own, and the store is handed to the request's
// TLS context as it is created. False (and nothing changed) for another
// scheme or while the bundle has never been readable; libcurl's own loading
// then stays as configured.
bool use_shared_trust_store(void* curl, const std::string& url, const std::string& bundle_path);

}  // namespace qv::net
