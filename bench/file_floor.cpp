/*
 * Records which paths the process opens for reading, then reads them again so that this cost can
 * be timed alone. Between start_file_recording and stop_file_recording the C entry points at the
 * bottom hand paths to note; they forward the call whether or not a recording is on. The list and
 * set are shared by all threads under one mutex, with an atomic flag in front that spares other
 * opens the lock. read_all opens through these same entry points, so call it after the recording
 * has stopped.
 */
#include "file_floor.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <mutex>
#include <set>

namespace qv::bench {
namespace {

std::atomic<bool> recording{false};
std::mutex mutex;
// Null or set together with seen, so testing one covers both. Plain pointers need no constructor,
// so an open during program start-up finds them null.
std::vector<FileRead>* recorded = nullptr;
std::set<std::string>* seen = nullptr;

void note(const char* path, bool directory) {
    if (!recording.load(std::memory_order_relaxed) || !path) return;
    std::lock_guard<std::mutex> lock(mutex);
    // Checked again under the lock, as the recording may have stopped since the flag was read. A
    // repeated path keeps its first position and kind.
    if (!recorded || !seen->insert(path).second) return;
    recorded->push_back({path, directory});
}

bool reads_only(int flags) { return (flags & O_ACCMODE) == O_RDONLY && !(flags & O_DIRECTORY); }

template <typename Fn>
Fn next(const char* name) {
    // RTLD_NEXT searches the objects after this one; an ordinary look-up could find the
    // definitions below and recurse without end.
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void start_file_recording() {
    std::lock_guard<std::mutex> lock(mutex);
    delete recorded;
    delete seen;
    recorded = new std::vector<FileRead>();
    seen = new std::set<std::string>();
    // Set last, once both containers exist.
    recording = true;
}

std::vector<FileRead> stop_file_recording() {
    recording = false;
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<FileRead> out = recorded ? std::move(*recorded) : std::vector<FileRead>{};
    delete recorded;
    delete seen;
    recorded = nullptr;
    seen = nullptr;
    return out;
}

// The sum mixes units: a file adds its bytes, a directory one per entry, "." and ".." included.
std::size_t read_all(const std::vector<FileRead>& files) {
    static char buf[64 * 1024];
    std::size_t bytes = 0;
    for (const auto& f : files) {
        if (f.directory) {
            DIR* d = ::opendir(f.path.c_str());
            if (!d) continue;
            while (::readdir(d)) ++bytes;
            ::closedir(d);
            continue;
        }
        int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes += static_cast<std::size_t>(n);
        ::close(fd);
    }
    return bytes;
}

}  // namespace qv::bench

// The C library's entry points, seen first by the code linked into this
// program and by the shared libraries it uses (libstdc++'s file streams).
extern "C" {

int open(const char* path, int flags, ...) {
    static auto real = qv::bench::next<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    // Noted before the call, so a path that fails to open is listed too; read_all skips it if it
    // still fails.
    if (qv::bench::reads_only(flags)) qv::bench::note(path, false);
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    static auto real = qv::bench::next<int (*)(const char*, int, ...)>("open64");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (qv::bench::reads_only(flags)) qv::bench::note(path, false);
    return real(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    static auto real = qv::bench::next<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    // The flag is tested here as well to spare the readlink and string building below when nothing
    // is recorded.
    if (qv::bench::reads_only(flags) && qv::bench::recording.load(std::memory_order_relaxed)) {
        if (dirfd == AT_FDCWD || path[0] == '/') {
            qv::bench::note(path, false);
        } else {
            // A path relative to an open directory: that directory's path first.
            char link[64], dir[4096];
            // With dirfd 7 open on /proc/1234 and path "stat", the link reads /proc/1234 and
            // /proc/1234/stat is noted. readlink adds no terminator, hence the explicit length.
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            ssize_t n = ::readlink(link, dir, sizeof dir - 1);
            if (n > 0) qv::bench::note((std::string(dir, static_cast<size_t>(n)) + "/" + path).c_str(), false);
        }
    }
    return real(dirfd, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) {
    static auto real = qv::bench::next<FILE* (*)(const char*, const char*)>("fopen");
    // "r" and "rb" are noted; "r+" also writes and is not.
    if (mode[0] == 'r' && !std::char_traits<char>::find(mode, std::char_traits<char>::length(mode), '+'))
        qv::bench::note(path, false);
    return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    static auto real = qv::bench::next<FILE* (*)(const char*, const char*)>("fopen64");
    if (mode[0] == 'r' && !std::char_traits<char>::find(mode, std::char_traits<char>::length(mode), '+'))
        qv::bench::note(path, false);
    return real(path, mode);
}

DIR* opendir(const char* path) {
    static auto real = qv::bench::next<DIR* (*)(const char*)>("opendir");
    qv::bench::note(path, true);
    return real(path);
}

}  // extern "C"
