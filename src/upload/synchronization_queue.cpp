#include "upload/synchronization_queue.h"

#include <string>

#include "core/debug.h"
#include "net/gzip.h"

namespace qv {

void request_body(const Json& data, std::string& text, net::GzipWriter& gzip, std::string& out) {
    text.clear();
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(text), ' ',
                                              Json::error_handler_t::replace);
    writer.dump(data, false, false, 0);
    gzip.compress(text, out);
}

std::string request_body(const Json& data) {
    std::string text, out;
    net::GzipWriter gzip;
    request_body(data, text, gzip, out);
    return out;
}

std::string request_text(const std::string& body) { return net::gzip_decompress(body); }

SynchronizationQueue::SynchronizationQueue(std::size_t maxsize) : maxsize_(maxsize) {}

void SynchronizationQueue::put(const Json& item) {
    std::optional<std::string> body;
    if (!item.is_null()) {
        try {
            std::lock_guard<std::mutex> lock(encode_mutex_);
            request_body(item, text_, gzip_, packed_);
            // The queued copy is exactly as long as the body (no zero-fill).
            body.emplace(packed_.data(), packed_.size());
        } catch (const std::exception& e) {
            log(std::string("Cannot queue an item: ") + e.what(), LogLevel::error);
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.size() > maxsize_) {
            log("Queue size too big: " + std::to_string(items_.size()) + ". Dropping oldest data", LogLevel::info);
            items_.pop_front();
        }
        items_.push_back(std::move(body));
    }
    not_empty_.notify_one();
}

std::optional<std::string> SynchronizationQueue::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [this] { return !items_.empty(); });
    std::optional<std::string> item = std::move(items_.front());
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
