#pragma once
// CONTRACT used by the agent loop. Bounded drop-oldest queue; a null Json item
// is the stop marker.
#include <condition_variable>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "net/gzip.h"
#include "upload/spool.h"

namespace qv {

// An item taken for upload: what to send and where it came from, so that the
// uploader can tell the queue how it went (settle()).
struct QueueItem {
    // The compressed request body; nullopt for the stop marker.
    std::optional<std::string> body;
    // A sample (configuration requests and the stop marker are not).
    bool sample = false;
    // Set when the item was read from the spool.
    std::optional<upload::SpoolRecord> spooled;
};

// Least seconds between two spooled samples sent as probes while uploads
// fail (each probe then runs the usual attempts and back-off).
inline constexpr double SPOOL_PROBE_SECONDS = 5.0;
// A spooled sample whose upload was given up this many times, each time
// while other uploads went through, is dropped: one sample the API refuses
// must not hold back the rest.
inline constexpr int SPOOL_MAX_REFUSALS = 3;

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
    // With a spool, the samples still held are written to it.
    ~SynchronizationQueue();
    SynchronizationQueue(const SynchronizationQueue&) = delete;
    SynchronizationQueue& operator=(const SynchronizationQueue&) = delete;
    // Never blocks and never fails: an item that cannot be compressed is
    // logged and not queued. A null item is the stop marker.
    void put(const Json& item);
    // Blocks until an item is available. The compressed body, or nullopt for
    // the stop marker.
    std::optional<std::string> take();
    // Removes every item. With a spool, the samples among them are written
    // to it first (the shutdown keeps what it could not send).
    void clear();
    std::size_t size() const;
    std::size_t maxsize() const { return maxsize_; }

    // The disk spool (opt-in, see upload/spool.h). With one attached:
    //  - a sample that put() drops as the oldest goes to the spool;
    //  - while uploads fail (note_upload(false)), the samples held are moved
    //    to the spool and every new sample is written there as it is put;
    //  - take_item() hands out spooled samples, oldest first, when no item
    //    is queued: at the spool's drain rate while uploads succeed, as a
    //    probe every SPOOL_PROBE_SECONDS while they fail;
    //  - settle() removes a spooled sample the API accepted, and spools a
    //    live sample whose upload was given up.
    // Configuration requests and the stop marker never go to the spool.
    // Call before the uploader starts.
    void attach_spool(std::shared_ptr<upload::Spool> spool);
    upload::Spool* spool() const { return spool_.get(); }
    // Blocks until an item is available (see attach_spool for the spool's).
    QueueItem take_item();
    // How the upload of an item from take_item() ended.
    void settle(const QueueItem& item, bool accepted);
    // The outcome of every upload attempt to /collect.
    void note_upload(bool ok);
    bool uploads_failing() const;

private:
    struct Held {
        std::optional<std::string> body;
        bool sample = false;
    };
    // Spools the samples among items_ (lock held).
    void spill_locked();

    const std::size_t maxsize_;
    // Kept between puts: the JSON text, the compressed bytes and the zlib
    // stream (puts come from the loop; the lock serialises them anyway).
    std::mutex encode_mutex_;
    std::string text_;
    std::string packed_;
    net::GzipWriter gzip_;
    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::deque<Held> items_;

    std::shared_ptr<upload::Spool> spool_;
    bool failing_ = false;
    // Uploads accepted so far; with the count at a spooled sample's last
    // refusal, tells whether others went through in between.
    std::uint64_t accepted_ = 0;
    std::uint64_t refusal_mark_ = 0;
    int head_refusals_ = 0;
    std::uint64_t refused_segment_ = 0, refused_offset_ = ~0ull;
    std::chrono::steady_clock::time_point next_spooled_{};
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
