#pragma once
// A waitable flag: set() wakes every waiter at once.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv {

class Event {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            flag_ = true;
        }
        cv_.notify_all();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        flag_ = false;
    }
    bool is_set() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return flag_;
    }
    // Waits until set or until `seconds` have passed; returns whether set.
    bool wait(double seconds) {
        // Bound the wait so that an absurd interval cannot overflow the clock.
        constexpr double LONGEST = 365.0 * 24 * 3600;
        if (!(seconds > 0)) seconds = 0;
        if (seconds > LONGEST) seconds = LONGEST;
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return flag_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool flag_ = false;
};

}  // namespace qv
