/*
 * Turns JSON items into gzip bodies and hands them between threads through a deque, with an
 * optional disk spool as overflow. put() compresses first, then queues or spools; take_item()
 * serves the deque before the spool. For a spooled sample the caller should finish with settle()
 * before the next take_item(), since the record stays in the spool until then. note_upload() flips
 * failing_, which decides where put() sends samples and how fast take_item() reads the spool. That
 * state is guarded by mutex_, while the encode buffers have a lock of their own.
 */
#include "upload/synchronization_queue.h"

#include <string>

#include "core/debug.h"
#include "net/gzip.h"

namespace qv {

// The serializer appends to `text`, hence the clear() first. Going through an output adapter
// rather than Json::dump() lets the string's capacity be reused. Invalid UTF-8 is replaced instead
// of throwing, so one bad string does not cost the whole item.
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

SynchronizationQueue::~SynchronizationQueue() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spool_) spill_locked();
}

// Compression runs under encode_mutex_ alone, so a taker is not held up by it. The append happens
// under mutex_, so a sample put just after uploads begin to fail lands behind those spill_locked()
// moved. That path does not notify; take_item() finds the record by its timed recheck.
void SynchronizationQueue::put(const Json& item) {
    std::optional<std::string> body;
    // Configuration requests carry `get_config`; they never go to the spool.
    const bool sample = !item.is_null() && !(item.is_object() && item.contains("get_config"));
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
        if (spool_ && sample && failing_) {
            // Uploads fail: straight to disk, so that a crash loses nothing
            // that was put. (The spool logs what it cannot keep.)
            spool_->append(*body);
            return;
        }
        // The size is unsigned, so passing this test means at least one item is held and front()
        // is valid, even with maxsize_ 0.
        if (items_.size() > maxsize_) {
            log("Queue size too big: " + std::to_string(items_.size()) + ". Dropping oldest data", LogLevel::info);
            Held oldest = std::move(items_.front());
            items_.pop_front();
            if (spool_ && oldest.sample && oldest.body) spool_->append(*oldest.body);
        }
        items_.push_back(Held{std::move(body), sample});
    }
    not_empty_.notify_one();
}

// Looks at the deque alone; spooled samples come out through take_item().
std::optional<std::string> SynchronizationQueue::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [this] { return !items_.empty(); });
    std::optional<std::string> item = std::move(items_.front().body);
    items_.pop_front();
    return item;
}

void SynchronizationQueue::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The explicit flush matters because the spool otherwise syncs appended records at a bounded
    // rate.
    if (spool_) {
        spill_locked();
        spool_->flush();
    }
    items_.clear();
}

std::size_t SynchronizationQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

void SynchronizationQueue::attach_spool(std::shared_ptr<upload::Spool> spool) {
    std::lock_guard<std::mutex> lock(mutex_);
    spool_ = std::move(spool);
}

// Walks oldest first, so the spool receives samples in put order; the other items keep their
// relative order in `kept`.
void SynchronizationQueue::spill_locked() {
    std::deque<Held> kept;
    std::size_t spooled = 0;
    for (Held& h : items_) {
        if (h.sample && h.body) {
            spool_->append(*h.body);
            ++spooled;
        } else {
            kept.push_back(std::move(h));
        }
    }
    items_.swap(kept);
    if (spooled > 0) log("Moved " + std::to_string(spooled) + " queued samples to the spool", LogLevel::debug);
}

QueueItem SynchronizationQueue::take_item() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!items_.empty()) {
            Held h = std::move(items_.front());
            items_.pop_front();
            return QueueItem{std::move(h.body), h.sample, std::nullopt};
        }
        if (!spool_) {
            not_empty_.wait(lock);
            continue;
        }
        auto now = std::chrono::steady_clock::now();
        // A put ends this wait early, and the loop then starts over with the deque, so live items
        // go ahead of spooled ones.
        if (now < next_spooled_) {
            not_empty_.wait_until(lock, next_spooled_);
            continue;
        }
        std::optional<upload::SpoolRecord> record = spool_->peek();
        if (!record) {
            // Nothing spooled; a put (or the recheck) wakes us.
            not_empty_.wait_for(lock, std::chrono::seconds(1));
            continue;
        }
        double rate = spool_->settings().drain_rate;
        // A rate of 20 gives a gap of 0.05 s, and 0 gives none; while uploads fail the gap is 5 s.
        // It counts from `now`, so upload time is part of it.
        double gap = failing_ ? SPOOL_PROBE_SECONDS : (rate > 0 ? 1.0 / rate : 0.0);
        next_spooled_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(gap));
        QueueItem out;
        // Leaves the record's own body moved-from; settle() needs just its segment and offset.
        out.body = std::move(record->body);
        out.sample = true;
        out.spooled = std::move(record);
        return out;
    }
}

void SynchronizationQueue::settle(const QueueItem& item, bool accepted) {
    if (!item.body || !item.sample) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spool_) return;
    if (!item.spooled) {
        // A live sample given up after its attempts (or when stopping).
        if (!accepted) spool_->append(*item.body);
        return;
    }
    const upload::SpoolRecord& r = *item.spooled;
    if (accepted) {
        spool_->remove(r);
        return;
    }
    // Counts a repeat refusal if accepted_ grew since the last one. Refusals at accepted_ 10, 10,
    // 12 and 15 give counts 1, 1, 2 and 3, and the last drops the record. During an outage
    // accepted_ stands still, so probes do not use up a sample's chances.
    if (r.segment == refused_segment_ && r.offset == refused_offset_) {
        if (accepted_ > refusal_mark_) ++head_refusals_;
    } else {
        refused_segment_ = r.segment;
        refused_offset_ = r.offset;
        head_refusals_ = 1;
    }
    refusal_mark_ = accepted_;
    if (head_refusals_ >= SPOOL_MAX_REFUSALS) {
        log("Dropping a spooled sample that the API refused " + std::to_string(head_refusals_) +
                " times while other uploads went through",
            LogLevel::warn);
        spool_->remove(r);
        head_refusals_ = 0;
    }
}

// Acts on changes of state: the first failure spills the deque, and the first success after it
// cancels the remaining probe gap and wakes takers so the backlog starts draining at once.
void SynchronizationQueue::note_upload(bool ok) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ok) {
            ++accepted_;
            if (!failing_) return;
            failing_ = false;
            next_spooled_ = std::chrono::steady_clock::now();
        } else {
            if (failing_) return;
            failing_ = true;
            if (spool_) spill_locked();
            return;
        }
    }
    not_empty_.notify_all();
}

bool SynchronizationQueue::uploads_failing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failing_;
}

}  // namespace qv
