#pragma once
// CONTRACT used by the agent loop. Bounded drop-oldest queue; a null Json item
// is the stop marker.
#include <cstddef>

#include "core/json.h"

namespace qv {

class SynchronizationQueue {
public:
    explicit SynchronizationQueue(std::size_t maxsize = 100);
    void put(Json item);   // never blocks
    Json take();           // blocks until an item is available
    void clear();
    std::size_t size() const;
};

}  // namespace qv
