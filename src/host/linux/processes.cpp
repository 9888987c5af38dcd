// The process list of Linux: /proc/<pid>/stat, the owner of /proc/<pid>,
// /proc/<pid>/cmdline.
#include "host/linux/processes.h"

#include "core/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace qv {

namespace {

constexpr uint64_t PF_KTHREAD_FLAG = 0x00200000;
// The largest read buffer kept from one cycle to the next.
constexpr size_t MAX_KEPT_BUFFER = 64 * 1024;

// Result of reading one small /proc file into a caller's buffer.
enum class ReadResult { ok, gone, denied, failed };

ReadResult read_result_of(int err) {
    if (err == ENOENT || err == ESRCH || err == ENOTDIR) return ReadResult::gone;
    if (err == EACCES || err == EPERM) return ReadResult::denied;
    return ReadResult::failed;
}

// Reads into storage kept between cycles: the storage grows to the largest
// file read and is never cleared or filled again (its size is its capacity),
// so a read costs only the bytes the kernel hands over.
class ReadBuffer {
public:
    explicit ReadBuffer(std::vector<char>& storage) : storage_(storage) {}
    std::string_view text() const { return {storage_.data(), size_}; }
    // Reads the open file `fd` to its end. With `line_file`, a short read
    // that ends in a newline is taken as the whole file: a one-line /proc
    // file hands over its text in a single read, and this saves the read
    // that would only report the end.
    bool fill(int fd, bool line_file, int& err) {
        size_ = 0;
        for (;;) {
            if (size_ == storage_.size()) storage_.resize(std::max<size_t>(4096, storage_.size() * 2));
            const size_t room = storage_.size() - size_;
            ssize_t n = ::read(fd, storage_.data() + size_, room);
            if (n > 0) {
                size_ += static_cast<size_t>(n);
                if (line_file && static_cast<size_t>(n) < room && storage_[size_ - 1] == '\n') return true;
                continue;
            }
            if (n == 0) return true;
            if (errno == EINTR) continue;
            err = errno;
            size_ = 0;
            return false;
        }
    }

private:
    std::vector<char>& storage_;
    size_t size_ = 0;
};

// Reads `path` (relative to the directory `dirfd`) into `out`.
ReadResult read_small(int dirfd, const char* path, ReadBuffer& out, int& err, bool line_file = false) {
    const int fd = ::openat(dirfd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return read_result_of(err);
    }
    const bool filled = out.fill(fd, line_file, err);
    ::close(fd);
    return filled ? ReadResult::ok : read_result_of(err);
}

// Text for a JSON string: kept as it is when it is plain ASCII (the common
// case for names), invalid UTF-8 replaced otherwise.
std::string json_text(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return utf8_replace_invalid(s);
    return std::string(s);
}

template <class T>
bool to_number(std::string_view field, T& out) {
    auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
    return ec == std::errc() && p == field.data() + field.size();
}

}  // namespace

// ---------------------------------------------------------------- user names

UserNameCache::UserNameCache(std::string passwd_path) : passwd_path_(std::move(passwd_path)) {}

void UserNameCache::refresh() {
    struct stat st {};
    int64_t stamp = 0;
    if (::stat(passwd_path_.c_str(), &st) == 0)
        stamp = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec +
                static_cast<int64_t>(st.st_size) * 7 + static_cast<int64_t>(st.st_ino) * 13;
    if (stamp != stamp_) {
        names_.clear();
        stamp_ = stamp;
    }
}

const std::string& UserNameCache::name(uint32_t uid) {
    auto it = names_.find(uid);
    if (it != names_.end()) return it->second;
    std::string name;
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc == 0 && found && found->pw_name) name = found->pw_name;
        break;
    }
    if (name.empty()) name = std::to_string(uid);
    return names_.emplace(uid, utf8_replace_invalid(name)).first->second;
}

// ---------------------------------------------------------------- parsing

ProcessHostFacts current_host_facts() {
    ProcessHostFacts f;
    if (auto ticks = procfs::clock_ticks()) f.clock_ticks = static_cast<double>(*ticks);
    long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) f.page_size = static_cast<uint64_t>(page);
    struct sysinfo si {};
    if (::sysinfo(&si) == 0) f.total_memory = static_cast<uint64_t>(si.totalram) * si.mem_unit;
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    f.cpu_count = cpus > 0 ? static_cast<int>(cpus) : 1;
    return f;
}

// ---------------------------------------------------------------- the table

Json ProcessTable::collect(const std::string& proc_root, const ProcessHostFacts& facts, UserNameCache& users) {
    DIR* dir = ::opendir(proc_root.c_str());
    if (!dir) throw std::system_error(errno, std::generic_category(), "cannot list " + proc_root);
    std::vector<int>& pids = pids_;
    pids.clear();
    while (dirent* e = ::readdir(dir)) {
        const char* n = e->d_name;
        if (*n < '0' || *n > '9') continue;
        int pid = 0;
        std::string_view sv(n);
        if (!to_number(sv, pid)) continue;
        pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    // Files are opened relative to the listed directory, which saves the
    // look-up of its own path for every process.
    const int root_fd = ::dirfd(dir);

    ++generation_;
    users.refresh();
    Json result = Json::array();
    result.get_ref<Json::array_t&>().reserve(pids.size());
    ReadBuffer text(stat_storage_);
    ReadBuffer cmdline(cmdline_storage_);
    char rel[64];
    procfs::ProcStat st;
    const double ncpu = facts.cpu_count > 0 ? facts.cpu_count : 1;

    for (int pid : pids) {
        if (pid == 0) continue;
        const int base_len = static_cast<int>(std::to_chars(rel, rel + 16, pid).ptr - rel);

        std::memcpy(rel + base_len, "/stat", 6);
        int err = 0;
        ReadResult r = read_small(root_fd, rel, text, err, true);
        if (r == ReadResult::gone) continue;
        if (r == ReadResult::failed) {
            ::closedir(dir);
            throw std::system_error(err, std::generic_category(), "cannot read " + proc_root + "/" + rel);
        }
        // An empty stat file is what a process leaves while it is reaped.
        if (r == ReadResult::ok && text.text().empty()) continue;
        // A stat line that cannot be parsed counts as unreadable: the process
        // is listed with null values rather than costing the whole list.
        bool have_stat = r == ReadResult::ok && procfs::parse_proc_stat(text.text(), st);
        // Kernel threads belong to root and have no command line: neither
        // the owner nor the command line is read for them.
        const bool kernel_thread = have_stat && (st.flags & PF_KTHREAD_FLAG);

        // The owner of the process's directory is its effective user. (Its
        // files are not asked: those of a process that is not dumpable, as
        // any that changed its user is, belong to root.)
        uint32_t uid = 0;
        bool have_owner = kernel_thread;
        if (!kernel_thread) {
            rel[base_len] = '\0';
            struct stat dst {};
            have_owner = ::fstatat(root_fd, rel, &dst, 0) == 0;
            if (!have_owner && (errno == ENOENT || errno == ESRCH)) continue;
            uid = dst.st_uid;
        }

        // Members are appended in their order; the object is new, so no
        // look-up of existing keys is needed.
        Json rec(Json::value_t::object);
        auto& obj = rec.get_ref<Json::object_t&>();
        obj.reserve(9);
        obj.emplace_back("pid", pid);
        if (have_stat) {
            obj.emplace_back("ppid", st.ppid);
            if (st.comm.size() >= 15 && !kernel_thread) {
                std::memcpy(rel + base_len, "/cmdline", 9);
                int cerr = 0;
                if (read_small(root_fd, rel, cmdline, cerr) == ReadResult::ok)
                    st.comm = extended_process_name(st.comm, cmdline.text());
            }
            obj.emplace_back("name", json_text(st.comm));
        } else {
            obj.emplace_back("ppid", nullptr);
            obj.emplace_back("name", nullptr);
        }
        if (have_owner) {
            obj.emplace_back("username", users.name(uid));
        } else {
            obj.emplace_back("username", nullptr);
        }
        if (!have_stat) {
            for (const char* k : {"memory_percent", "cpu_percent", "cpu_times", "num_threads", "status"})
                obj.emplace_back(k, nullptr);
            result.push_back(std::move(rec));
            continue;
        }

        if (facts.total_memory > 0) {
            double rss = static_cast<double>(static_cast<uint64_t>(std::max<int64_t>(st.rss_pages, 0)) * facts.page_size);
            obj.emplace_back("memory_percent", rss / static_cast<double>(facts.total_memory) * 100);
        } else {
            obj.emplace_back("memory_percent", nullptr);
        }

        const double user = static_cast<double>(st.utime) / facts.clock_ticks;
        const double system = static_cast<double>(st.stime) / facts.clock_ticks;
        const double timer = clock_.monotonic() * ncpu;
        double percent = 0.0;
        auto [it, fresh] = previous_.try_emplace(pid, Previous{st.starttime, user, system, timer, generation_});
        if (!fresh) {
            if (it->second.starttime == st.starttime) {
                const double delta_proc = (user - it->second.user) + (system - it->second.system);
                const double delta_time = timer - it->second.timer;
                if (delta_time != 0) percent = round1(delta_proc / delta_time * 100 * ncpu);
            }
            it->second = Previous{st.starttime, user, system, timer, generation_};
        }
        obj.emplace_back("cpu_percent", percent);
        Json times(Json::value_t::array);
        auto& arr = times.get_ref<Json::array_t&>();
        arr.reserve(5);
        arr.emplace_back(user);
        arr.emplace_back(system);
        arr.emplace_back(static_cast<double>(st.cutime) / facts.clock_ticks);
        arr.emplace_back(static_cast<double>(st.cstime) / facts.clock_ticks);
        arr.emplace_back(static_cast<double>(st.blkio_ticks) / facts.clock_ticks);
        obj.emplace_back("cpu_times", std::move(times));
        obj.emplace_back("num_threads", st.num_threads);
        obj.emplace_back("status", process_status_word(st.state));
        result.push_back(std::move(rec));
    }
    ::closedir(dir);
    // A command line of unusual length is not held on to between cycles.
    if (cmdline_storage_.size() > MAX_KEPT_BUFFER) std::vector<char>().swap(cmdline_storage_);

    // Forget processes that were not seen in this cycle.
    for (auto it = previous_.begin(); it != previous_.end();) {
        if (it->second.seen != generation_) it = previous_.erase(it);
        else ++it;
    }
    return result;
}

Json processes() {
    static UserNameCache users;
    static ProcessTable table;
    return table.collect("/proc", current_host_facts(), users);
}

}  // namespace qv

