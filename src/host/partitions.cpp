/*
 * Turns a list of mounts into two JSON values, one describing the partitions and one giving their
 * disk usage, after leaving out ignored types and options. Usage goes through UsageReader, which
 * hands the mount points to a detached worker thread and waits for them in order, so a blocked
 * read holds the caller only until the limit. Caller and worker share the Worker state under its
 * mutex; the set of hung mount points has its own mutex, taken second where both are held. A
 * worker whose read hangs is given up, and a new one takes the rest of the list.
 */
#include "host/partitions.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/debug.h"
#include "core/text.h"

namespace qv {

namespace {

// Whole seconds are shown as seconds, the rest as milliseconds: 3000 gives "3 s", 2500 gives "2500
// ms".
std::string describe_limit(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

const char* drive_type_word(unsigned drive_type) {
    switch (drive_type) {
        case 1: return "unmounted";
        case 2: return "removable";
        case 3: return "fixed";
        case 4: return "remote";
        case 5: return "cdrom";
        case 6: return "ramdisk";
        default: return "unknown";
    }
}

}  // namespace

// An absent or empty value excludes nothing. The type must match in full, while an option marker
// may sit anywhere, so "ro,cdrom" is ignored through its options alone.
bool host::detail::should_ignore(std::optional<std::string_view> fstype, std::optional<std::string_view> opts) {
    if (fstype && !fstype->empty()) {
        const std::string t = lower(*fstype);
        for (const char* ignored : host::IGNORED_FS)
            if (t == ignored) return true;
    }
    if (opts && !opts->empty()) {
        const std::string o = lower(*opts);
        for (const char* marker : host::IGNORED_OPTS)
            if (o.find(marker) != std::string::npos) return true;
    }
    return false;
}

// Drive type 3 with a writable, compressed volume gives "rw,compressed,fixed"; without volume
// flags it gives just "fixed". Type 5 ends in "cdrom", the marker should_ignore looks for.
std::string windows_drive_options(unsigned drive_type, std::optional<WindowsVolumeFlags> volume) {
    std::string opts;
    if (volume) {
        opts = volume->read_only ? "ro" : "rw";
        if (volume->compressed) opts += ",compressed";
        opts += ",";
    }
    return opts + drive_type_word(drive_type);
}

// ---------------------------------------------------------------- bounded reads

struct UsageReader::Shared {
    std::mutex m;
    std::set<std::string> hung;  // mount points whose abandoned read is outstanding
};

// The reading thread. It is kept between calls and waits for the next list;
// when one of its reads hangs it is given up, and it ends once that read
// returns.
struct UsageReader::Worker {
    std::mutex m;
    std::condition_variable cv;  // progress, new work, and the end, all alike
    std::vector<std::string> paths;
    std::vector<Result> results;
    std::vector<char> done;
    size_t next = 0;  // next index to read; paths.size() when idle
    // Index being read, or SIZE_MAX between reads. The caller applies the time limit only once
    // this equals the index it waits for.
    size_t current = SIZE_MAX;
    // Set just before each read, so time spent on earlier mount points does not count against a
    // later one.
    std::chrono::steady_clock::time_point started;
    // Set by the caller when it gives up. The worker sees it when its read returns, and then ends
    // without storing a result.
    bool abandoned = false;
    bool quit = false;
};

namespace {

// Both states are held by shared pointers of the thread's own, because the thread is detached and
// may outlive the reader while a read hangs.
void worker_loop(std::shared_ptr<UsageReader::Worker> w, std::shared_ptr<UsageReader::Shared> shared,
                 UsageReader::StatFn stat_fn) {
    std::unique_lock<std::mutex> lock(w->m);
    for (;;) {
        w->cv.wait(lock, [&] { return w->quit || w->next < w->paths.size(); });
        if (w->quit) return;
        const size_t i = w->next++;
        // Already marked done by the caller, because an earlier read of this mount point still
        // hangs.
        if (w->done[i]) continue;
        w->current = i;
        w->started = std::chrono::steady_clock::now();
        // Copied because the read runs without the lock; the copy later also names the entry to
        // remove from the hung set.
        const std::string path = w->paths[i];
        // The read may block for good. Holding the mutex across it would keep the caller from
        // waking at the time limit.
        lock.unlock();
        // Tells the caller that current and started are set, so it can go from an open-ended wait
        // to a timed one.
        w->cv.notify_all();
        DiskUsage usage;
        const int err = stat_fn ? stat_fn(path.c_str(), &usage) : host::detail::read_disk_usage(path, usage);
        lock.lock();
        // The caller has already reported a timeout and moved to another worker. Clearing the hung
        // entry lets later calls ask this mount point again.
        if (w->abandoned) {
            lock.unlock();
            std::lock_guard<std::mutex> slock(shared->m);
            shared->hung.erase(path);
            return;
        }
        auto& r = w->results[i];
        if (err == 0) {
            r.outcome = UsageReader::Outcome::ok;
            r.usage = usage;
        } else {
            r.outcome = UsageReader::Outcome::failed;
            r.error = err;
        }
        w->done[i] = 1;
        w->current = SIZE_MAX;
        w->cv.notify_all();
    }
}

}  // namespace

UsageReader::UsageReader(std::chrono::milliseconds limit, StatFn stat_fn)
    : limit_(limit), stat_fn_(std::move(stat_fn)), shared_(std::make_shared<Shared>()) {}

// Does not join: the idle worker wakes, sees quit and ends, keeping its state alive through its
// own pointer. Workers given up earlier are no longer reachable here and end when their reads
// return.
UsageReader::~UsageReader() {
    if (!worker_) return;
    std::lock_guard<std::mutex> lock(worker_->m);
    worker_->quit = true;
    worker_->cv.notify_all();
}

size_t UsageReader::outstanding() const {
    std::lock_guard<std::mutex> lock(shared_->m);
    return shared_->hung.size();
}

// Gives one result per path, in the same order. With paths a, b, c and a hang on b, a is answered,
// b times out after the limit, and the next round starts at index 2 with a new worker. An empty
// list starts no thread. Calls on one reader must not overlap, since each one overwrites the
// worker's lists.
std::vector<UsageReader::Result> UsageReader::read(const std::vector<std::string>& paths) {
    const size_t n = paths.size();
    std::vector<Result> results(n);
    size_t from = 0;
    while (from < n) {
        if (!worker_) {
            worker_ = std::make_shared<Worker>();
            std::thread(worker_loop, worker_, shared_, stat_fn_).detach();
        }
        auto w = worker_;
        std::unique_lock<std::mutex> lock(w->m);
        w->paths = paths;
        // Sized for the whole list even when starting later, so an index means the same path in
        // every round.
        w->results.assign(n, Result{});
        w->done.assign(n, 0);
        {
            // A mount point whose earlier read still hangs is not asked again.
            std::lock_guard<std::mutex> slock(shared_->m);
            // This also covers a path listed twice: if its first read hangs, the second entry is
            // marked in the next round without waiting for the limit again, unless that read has
            // returned by then.
            for (size_t i = from; i < n; ++i) {
                if (shared_->hung.count(paths[i])) {
                    w->results[i].outcome = Outcome::timed_out;
                    w->done[i] = 1;
                }
            }
        }
        // This is what gives the worker something to do, so the lists and the done marks must be
        // complete before it.
        w->next = from;
        w->current = SIZE_MAX;
        w->cv.notify_all();

        size_t i = from;
        bool gave_up = false;
        for (; i < n; ++i) {
            while (!w->done[i]) {
                // The worker has not begun this read, so there is no start time to measure from
                // yet.
                if (w->current != i) {
                    w->cv.wait(lock);
                    continue;
                }
                // The deadline is absolute, so early wake-ups do not extend it. The result may
                // arrive just as the wait expires, hence the second look at done, which then wins
                // over the timeout.
                if (w->cv.wait_until(lock, w->started + limit_) == std::cv_status::timeout && !w->done[i] &&
                    w->current == i) {
                    // The flag and the hung entry are both set while the worker's mutex is held.
                    // Otherwise the returning worker could erase the path before it was inserted,
                    // and the mount point would count as hung from then on.
                    w->abandoned = true;
                    {
                        std::lock_guard<std::mutex> slock(shared_->m);
                        shared_->hung.insert(paths[i]);
                    }
                    w->results[i].outcome = Outcome::timed_out;
                    gave_up = true;
                    break;
                }
            }
            results[i] = w->results[i];
            if (gave_up) break;
        }
        if (gave_up) worker_.reset();
        // Results up to and including i are already copied, so the next round needs only what
        // follows.
        from = gave_up ? i + 1 : n;
    }
    return results;
}

// ---------------------------------------------------------------- collectors

Json partitions_metadata_of(const std::vector<MountEntry>& partitions) {
    Json out = Json::array();
    for (const auto& p : partitions) {
        if (host::detail::should_ignore(p.fstype, p.opts)) continue;
        out.push_back(Json{{"device", utf8_replace_invalid(p.device)},
                           {"mountpoint", utf8_replace_invalid(p.mountpoint)},
                           {"fstype", utf8_replace_invalid(p.fstype)},
                           {"opts", utf8_replace_invalid(p.opts)}});
    }
    return out;
}

// A timeout or a refused permission is logged and leaves that mount point out of the object.
// Another error throws, which gives up the whole value, including entries already gathered.
Json partitions_usage_of(const std::vector<MountEntry>& partitions, UsageReader& reader) {
    // Each distinct mount point is read once; the key keeps the place of its
    // first partition.
    std::vector<std::string> mountpoints;
    for (const auto& p : partitions) {
        if (host::detail::should_ignore(p.fstype, p.opts)) continue;
        bool seen = false;
        for (const auto& m : mountpoints) seen = seen || m == p.mountpoint;
        if (!seen) mountpoints.push_back(p.mountpoint);
    }
    auto results = reader.read(mountpoints);
    Json out = Json::object();
    for (size_t i = 0; i < mountpoints.size(); ++i) {
        const auto& mp = mountpoints[i];
        const auto& r = results[i];
        switch (r.outcome) {
            case UsageReader::Outcome::ok:
                out[utf8_replace_invalid(mp)] = Json{{"total", r.usage.total},
                                              {"used", r.usage.used},
                                              {"free", r.usage.free},
                                              {"percent", r.usage.percent}};
                break;
            case UsageReader::Outcome::timed_out:
                log("Error getting disk usage for " + utf8_replace_invalid(mp) + ": no answer within " +
                        describe_limit(reader.limit()),
                    LogLevel::error);
                break;
            case UsageReader::Outcome::failed:
                if (r.error == EACCES || r.error == EPERM) {
                    log("Error getting disk usage for " + utf8_replace_invalid(mp) + ": " + std::strerror(r.error), LogLevel::info);
                    break;
                }
                throw std::system_error(r.error, std::generic_category(), std::string(host::detail::DISK_USAGE_CALL) + " " + utf8_replace_invalid(mp));
        }
    }
    return out;
}

}  // namespace qv

// --- descriptor ------------------------------------------------------------------
namespace qv::host {
namespace {
constexpr Capability PARTITIONS{
    .name = "partitions",
    .rank = 60,
    .section = BannerSection::core,
    .hint = "",
    .posix = CapabilityCheck::readable("/proc/mounts"),
    .windows = CapabilityCheck::always(),
};
}  // namespace

const CollectorDescriptor PARTITIONS_COLLECTOR{
    .config_key = "partitions",
    .rows = {{"partitions_metadata", "partitions_metadata", call<partitions_metadata>},
             {"partitions_usage", "partitions_usage", call<partitions_usage>}},
    .gate = &PARTITIONS,
};
}  // namespace qv::host
