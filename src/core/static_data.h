#pragma once
// The static data that opens every sample, shared between the main loop and
// the uploader. Readers take a copy under the lock; the loop replaces the
// capability members under the same lock.
#include <mutex>

#include "core/json.h"

namespace qv {

class StaticData {
public:
    StaticData() = default;
    explicit StaticData(Json data) : data_(std::move(data)) {}

    Json copy() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_;
    }
    void set(const std::string& key, Json value) {
        std::lock_guard<std::mutex> lock(mutex_);
        data_[key] = std::move(value);
    }
    void set_capabilities(Json capabilities, Json reasons) {
        std::lock_guard<std::mutex> lock(mutex_);
        data_["capabilities"] = std::move(capabilities);
        data_["capability_reasons"] = std::move(reasons);
    }

private:
    mutable std::mutex mutex_;
    Json data_ = Json::object();
};

}  // namespace qv
