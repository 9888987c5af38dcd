// What every system shares of the trust store: when to look at the bundle
// file again, keeping the last good store, the one warning, and the
// process-wide stores. Reading the file into a store is in
// net/<system>/trust_store.cpp.
#include "net/trust_store.h"

#include <map>
#include <memory>
#include <utility>

#include "core/debug.h"

namespace qv::net {

TrustStore::TrustStore(std::string bundle_path, const Clock& clock, double refresh_seconds)
    : path_(std::move(bundle_path)), clock_(clock), refresh_seconds_(refresh_seconds) {}

TrustStore::~TrustStore() { release_trust_anchors(store_); }

int TrustStore::loads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return loads_;
}

TrustAnchors TrustStore::acquire() {
    std::lock_guard<std::mutex> lock(mutex_);
    const double now = clock_.monotonic();
    if (!checked_ || now >= next_check_) {
        checked_ = true;
        next_check_ = now + refresh_seconds_;
        refresh_locked();
    }
    return store_ ? detail::add_reference(store_) : nullptr;
}

void TrustStore::refresh_locked() {
    detail::FileStamp stamp;
    std::string error;
    TrustAnchors fresh = nullptr;
    if (detail::file_stamp(path_, stamp, error)) {
        if (store_ && stamp == stamp_) return;  // unchanged
        fresh = detail::load_anchors(path_, error);
    }
    if (!fresh) {
        if (!failure_logged_) {
            failure_logged_ = true;
            log("Cannot read the CA bundle " + log_safe(path_, 512) + " (" + log_safe(error, 256) + ")" +
                    (store_ ? "; the certificates read before stay trusted" : ""),
                LogLevel::warn);
        }
        return;
    }
    failure_logged_ = false;
    release_trust_anchors(store_);
    store_ = fresh;
    stamp_ = stamp;
    ++loads_;
}

TrustStore& shared_trust_store(const std::string& bundle_path) {
    static std::mutex mutex;
    // Never destroyed: requests on other threads may still hold a store
    // while the process ends.
    static auto* stores = new std::map<std::string, std::unique_ptr<TrustStore>>();
    const std::string& path = bundle_path.empty() ? std::string(SYSTEM_CA_BUNDLE) : bundle_path;
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = (*stores)[path];
    if (!slot) slot = std::make_unique<TrustStore>(path);
    return *slot;
}

}  // namespace qv::net
