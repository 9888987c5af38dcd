#include "upload/synchronization_queue.h"

#include <string>

#include "core/debug.h"

namespace qv {

SynchronizationQueue::SynchronizationQueue(std::size_t maxsize) : maxsize_(maxsize) {}

void SynchronizationQueue::put(Json item) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.size() > maxsize_) {
            log("Queue size too big: " + std::to_string(items_.size()) + ". Dropping oldest data", "info");
            items_.pop_front();
        }
        items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
}

Json SynchronizationQueue::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [this] { return !items_.empty(); });
    Json item = std::move(items_.front());
    items_.pop_front();
    return item;
}

void SynchronizationQueue::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
}

std::size_t SynchronizationQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

}  // namespace qv
