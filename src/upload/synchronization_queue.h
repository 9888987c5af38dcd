#pragma once
// CONTRACT used by the agent loop. Bounded drop-oldest queue; a null Json item
// is the stop marker.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "core/json.h"

namespace qv {

// First-in, first-out hand-over between the main loop (puts) and the uploader
// thread (takes). A put never blocks: when more than `maxsize` items are held
// the oldest one is dropped first, so at most `maxsize` + 1 items are kept.
class SynchronizationQueue {
public:
    explicit SynchronizationQueue(std::size_t maxsize = 100);
    void put(Json item);   // never blocks
    Json take();           // blocks until an item is available
    void clear();
    std::size_t size() const;
    std::size_t maxsize() const { return maxsize_; }

private:
    const std::size_t maxsize_;
    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::deque<Json> items_;
};

}  // namespace qv
