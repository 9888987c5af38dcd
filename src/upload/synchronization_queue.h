#pragma once
// CONTRACT used by the agent loop. Bounded drop-oldest queue; a null Json item
// is the stop marker.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "net/gzip.h"

namespace qv {

// First-in, first-out hand-over between the main loop (puts) and the uploader
// thread (takes). A put never blocks: when more than `maxsize` items are held
// the oldest one is dropped first, so at most `maxsize` + 1 items are kept.
//
// Items wait in the form they are sent in: the gzip-compressed JSON text
// (request_body()), so that an outage costs the compressed size of the held
// samples, not their size as JSON values.
class SynchronizationQueue {
public:
    explicit SynchronizationQueue(std::size_t maxsize = 100);
    // Never blocks and never fails: an item that cannot be compressed is
    // logged and not queued. A null item is the stop marker.
    void put(const Json& item);
    // Blocks until an item is available. The compressed body, or nullopt for
    // the stop marker.
    std::optional<std::string> take();
    void clear();
    std::size_t size() const;
    std::size_t maxsize() const { return maxsize_; }

private:
    const std::size_t maxsize_;
    // Kept between puts: the JSON text, the compressed bytes and the zlib
    // stream (puts come from the loop; the lock serialises them anyway).
    std::mutex encode_mutex_;
    std::string text_;
    std::string packed_;
    net::GzipWriter gzip_;
    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::deque<std::optional<std::string>> items_;
};

// The body of an upload request for `data`: its JSON text, UTF-8, in one gzip
// member. Throws net::GzipError when compression fails.
std::string request_body(const Json& data);
// The same into kept buffers: `text` receives the JSON text and `out` the
// body; both keep their capacity for the next call.
void request_body(const Json& data, std::string& text, net::GzipWriter& gzip, std::string& out);
// The JSON text of a request body (for debug lines).
std::string request_text(const std::string& body);

}  // namespace qv
