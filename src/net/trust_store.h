#pragma once
// The CA certificates the agent trusts, read and parsed once per bundle file
// and shared by every HTTPS request of the process, on any thread.
//
// Building a trust store from a bundle of ~140 certificates costs tens of
// milliseconds of CPU; a store is immutable once built, so one store serves
// all requests (OpenSSL counts its references, as Windows does for a
// certificate store; each TLS context or chain check takes one).
// Each request still opens its own connection, looks the name up itself and
// verifies the peer's chain and name against the store in full on every full
// handshake (on Linux a verified request may resume a TLS session that an
// earlier request to the same host made and verified with the same store).
//
// The bundle file is watched: its modification time (with size and inode) is
// looked at no more than once per refresh period, and a changed file is read
// into a new store that later requests use. When the file can no longer be
// read or holds no certificate, the last good store stays in use and one
// warning is logged until the file is readable again.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/clock.h"

namespace qv::net {

// One counted reference to a store of trust anchors, as the system's own
// handle: an OpenSSL X509_STORE* on Linux (release it with X509_STORE_free),
// a certificate store (HCERTSTORE) on Windows (CertCloseStore). It is made
// from and converts to that handle's pointer type; it owns nothing itself.
class TrustAnchors {
public:
    TrustAnchors() = default;
    TrustAnchors(std::nullptr_t) {}
    template <class Handle>
    TrustAnchors(Handle* handle) : handle_(handle) {}
    template <class Handle>
    operator Handle*() const {
        return static_cast<Handle*>(handle_);
    }
    explicit operator bool() const { return handle_ != nullptr; }
    friend bool operator==(const TrustAnchors&, const TrustAnchors&) = default;

private:
    void* handle_ = nullptr;
};

// Seconds between two looks at a bundle file's modification time.
inline constexpr double TRUST_STORE_REFRESH_SECONDS = 60.0;

// The system's trust store as a bundle path. Windows keeps its trust store
// in the system, not in a file: an empty path stands for the system's "ROOT"
// store, which WinHTTP checks by itself. On Linux it is one file: the bundle
// libcurl trusts by default on Debian (every certificate of /etc/ssl/certs in
// one PEM file).
extern const char* const SYSTEM_CA_BUNDLE;

namespace detail {

// What tells a changed file: its device and file number (inode, or the
// volume serial and file index on Windows), size and modification time.
struct FileStamp {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = -1;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    bool operator==(const FileStamp&) const = default;
};

// The system's half of a TrustStore (net/<system>/trust_store.cpp).
// The stamp of the file at `path`; false with `error` set when it cannot be
// looked at.
bool file_stamp(const std::string& path, FileStamp& stamp, std::string& error);
// A new store of the certificates in the file at `path` (one reference), or
// nullptr with `error` set when it cannot be read or holds no certificate.
TrustAnchors load_anchors(const std::string& path, std::string& error);
// One more reference to `anchors`; nullptr when none can be taken.
TrustAnchors add_reference(TrustAnchors anchors);

}  // namespace detail

class TrustStore {
public:
    explicit TrustStore(std::string bundle_path, const Clock& clock = system_clock(),
                        double refresh_seconds = TRUST_STORE_REFRESH_SECONDS);
    ~TrustStore();
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

    // The current store with one reference for the caller (release it with
    // release_trust_anchors), or nullptr while the bundle has never been
    // readable. Thread-safe.
    TrustAnchors acquire();

    const std::string& path() const { return path_; }
    // How many times the bundle file was parsed into a store.
    int loads() const;

private:
    void refresh_locked();

    const std::string path_;
    const Clock& clock_;
    const double refresh_seconds_;
    mutable std::mutex mutex_;
    TrustAnchors store_ = nullptr;
    detail::FileStamp stamp_;
    bool checked_ = false;
    double next_check_ = 0;
    bool failure_logged_ = false;
    int loads_ = 0;
};

// The process-wide store of a bundle file (SYSTEM_CA_BUNDLE for an empty
// path), made on first use and kept for the life of the process.
TrustStore& shared_trust_store(const std::string& bundle_path);

// Gives back one reference taken by TrustStore::acquire() (nullptr: nothing).
void release_trust_anchors(TrustAnchors anchors);

}  // namespace qv::net
