#include "host/partitions.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/debug.h"
#include "core/fs.h"
#include "core/text.h"

namespace qv {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Undoes the kernel's escaping of mount table fields: a backslash followed by
// three octal digits stands for that byte (\040 space, \011 tab, \012
// newline, \134 backslash).
std::string unescape_mount_field(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && s.size() - i >= 4 && is_octal(s[i + 1]) && is_octal(s[i + 2]) && is_octal(s[i + 3])) {
            int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
            if (v < 256) {
                out.push_back(static_cast<char>(v));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::string read_or_throw(const std::string& path) {
    int err = 0;
    auto text = read_file(path, &err);
    if (!text) throw std::system_error(err, std::generic_category(), "cannot read " + path);
    return *text;
}

std::optional<std::string> first_line_field(const std::string& text, std::string_view key) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
        if (line.substr(0, key.size()) == key) return std::string(line.substr(key.size()));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

std::string describe_limit(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

}  // namespace

std::vector<MountEntry> parse_mounts(std::string_view text) {
    std::vector<MountEntry> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        std::string_view fields[4];
        size_t n = 0;
        size_t i = 0;
        while (n < 4) {
            while (i < line.size() && is_blank(line[i])) ++i;
            if (i >= line.size()) break;
            if (n == 0 && line[i] == '#') break;
            size_t j = i;
            while (j < line.size() && !is_blank(line[j])) ++j;
            fields[n++] = line.substr(i, j - i);
            i = j;
        }
        if (n < 3) continue;
        out.push_back(MountEntry{unescape_mount_field(fields[0]), unescape_mount_field(fields[1]),
                                 unescape_mount_field(fields[2]), unescape_mount_field(fields[3])});
    }
    return out;
}

std::set<std::string> parse_filesystems(std::string_view text) {
    std::set<std::string> types;
    for_each_line(text, [&](std::string_view line) {
        line = trim_view(line);
        if (line.empty()) return;
        if (line.substr(0, 5) == "nodev") {
            // Of the device-less types only zfs holds real disks.
            if (trim_view(line.substr(5)) == "zfs") types.insert("zfs");
            return;
        }
        types.emplace(line);
    });
    return types;
}

std::optional<std::string> find_root_device() {
    struct stat st {};
    if (::stat("/", &st) != 0) return std::nullopt;
    const unsigned maj = major(st.st_dev), min = minor(st.st_dev);
    std::optional<std::string> path;
    if (auto text = read_file("/proc/partitions")) {
        size_t pos = 0, line_no = 0;
        while (pos < text->size() && !path) {
            size_t nl = text->find('\n', pos);
            std::string line = text->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? text->size() : nl + 1;
            if (line_no++ < 2) continue;
            unsigned a = 0, b = 0;
            unsigned long long blocks = 0;
            char name[256] = {0};
            if (std::sscanf(line.c_str(), "%u %u %llu %255s", &a, &b, &blocks, name) == 4 && a == maj && b == min &&
                name[0])
                path = std::string("/dev/") + name;
        }
    }
    if (!path) {
        if (auto text = read_file("/sys/dev/block/" + std::to_string(maj) + ":" + std::to_string(min) + "/uevent")) {
            if (auto name = first_line_field(*text, "DEVNAME="); name && !name->empty()) path = "/dev/" + *name;
        }
    }
    if (path && ::access(path->c_str(), F_OK) == 0) return path;
    return std::nullopt;
}

std::vector<MountEntry> physical_partitions(const PartitionSources& sources) {
    const auto types = parse_filesystems(read_or_throw(sources.filesystems_path));
    auto mounts = parse_mounts(read_or_throw(sources.mounts_path));
    std::vector<MountEntry> out;
    std::optional<std::optional<std::string>> root;  // looked up once, when needed
    for (auto& m : mounts) {
        if (m.device == "none") m.device.clear();
        if (m.device == "/dev/root" || m.device == "rootfs") {
            if (!root) root = sources.root_device ? sources.root_device() : find_root_device();
            if (*root) m.device = **root;
        }
        if (m.device.empty() || !types.count(m.fstype)) continue;
        out.push_back(std::move(m));
    }
    return out;
}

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

DiskUsage disk_usage_from(const struct statvfs& st) {
    DiskUsage u;
    const uint64_t frsize = st.f_frsize;
    u.total = static_cast<uint64_t>(st.f_blocks) * frsize;
    const uint64_t avail_to_root = static_cast<uint64_t>(st.f_bfree) * frsize;
    const uint64_t avail_to_user = static_cast<uint64_t>(st.f_bavail) * frsize;
    // Some FUSE and network file systems report more free blocks than
    // blocks; their usage is then nothing, not a wrapped-around count.
    u.used = avail_to_root > u.total ? 0 : u.total - avail_to_root;
    u.free = avail_to_user;
    const uint64_t total_user = u.used + avail_to_user;
    u.percent = total_user == 0 ? 0.0 : round1(static_cast<double>(u.used) / static_cast<double>(total_user) * 100);
    return u;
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
    size_t current = SIZE_MAX;
    std::chrono::steady_clock::time_point started;
    bool abandoned = false;
    bool quit = false;
};

namespace {

void worker_loop(std::shared_ptr<UsageReader::Worker> w, std::shared_ptr<UsageReader::Shared> shared,
                 UsageReader::StatFn stat_fn) {
    std::unique_lock<std::mutex> lock(w->m);
    for (;;) {
        w->cv.wait(lock, [&] { return w->quit || w->next < w->paths.size(); });
        if (w->quit) return;
        const size_t i = w->next++;
        if (w->done[i]) continue;
        w->current = i;
        w->started = std::chrono::steady_clock::now();
        const std::string path = w->paths[i];
        lock.unlock();
        w->cv.notify_all();
        struct statvfs st {};
        const int rc = stat_fn ? stat_fn(path.c_str(), &st) : ::statvfs(path.c_str(), &st);
        const int err = rc == 0 ? 0 : errno;
        lock.lock();
        if (w->abandoned) {
            lock.unlock();
            std::lock_guard<std::mutex> slock(shared->m);
            shared->hung.erase(path);
            return;
        }
        auto& r = w->results[i];
        if (rc == 0) {
            r.outcome = UsageReader::Outcome::ok;
            r.usage = disk_usage_from(st);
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
        w->results.assign(n, Result{});
        w->done.assign(n, 0);
        {
            // A mount point whose earlier read still hangs is not asked again.
            std::lock_guard<std::mutex> slock(shared_->m);
            for (size_t i = from; i < n; ++i) {
                if (shared_->hung.count(paths[i])) {
                    w->results[i].outcome = Outcome::timed_out;
                    w->done[i] = 1;
                }
            }
        }
        w->next = from;
        w->current = SIZE_MAX;
        w->cv.notify_all();

        size_t i = from;
        bool gave_up = false;
        for (; i < n; ++i) {
            while (!w->done[i]) {
                if (w->current != i) {
                    w->cv.wait(lock);
                    continue;
                }
                if (w->cv.wait_until(lock, w->started + limit_) == std::cv_status::timeout && !w->done[i] &&
                    w->current == i) {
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
        from = gave_up ? i + 1 : n;
    }
    return results;
}

// ---------------------------------------------------------------- collectors

Json partitions_metadata_from(const PartitionSources& sources) {
    Json out = Json::array();
    for (const auto& p : physical_partitions(sources)) {
        if (host::detail::should_ignore(p.fstype, p.opts)) continue;
        out.push_back(Json{{"device", utf8_replace_invalid(p.device)},
                           {"mountpoint", utf8_replace_invalid(p.mountpoint)},
                           {"fstype", utf8_replace_invalid(p.fstype)},
                           {"opts", utf8_replace_invalid(p.opts)}});
    }
    return out;
}

Json partitions_usage_from(const PartitionSources& sources, UsageReader& reader) {
    // Each distinct mount point is read once; the key keeps the place of its
    // first partition.
    std::vector<std::string> mountpoints;
    for (const auto& p : physical_partitions(sources)) {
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
                throw std::system_error(r.error, std::generic_category(), "statvfs " + utf8_replace_invalid(mp));
        }
    }
    return out;
}

Json partitions_metadata() { return partitions_metadata_from(PartitionSources{}); }

Json partitions_usage() {
    static UsageReader reader;
    return partitions_usage_from(PartitionSources{}, reader);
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
