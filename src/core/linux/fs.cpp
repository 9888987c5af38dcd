/*
 * Reads whole files, byte ranges and directory listings through system calls, and turns errno
 * values into text. read_regular_file() leaves the type and size checks to open_regular_file() and
 * enforces the size limit again while reading. Failures come back as an empty optional, false or
 * -1, with the code stored through the err pointer where there is one. That code is taken before
 * the descriptor is closed, because closing may overwrite errno.
 */
#include "core/linux/fs.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstdint>
#include <unistd.h>

#include <fmt/format.h>

namespace qv {

// Reads up to end of file without asking for a size first, so it also works for files that report
// a size of 0, such as those in /proc.
std::optional<std::string> read_file(const std::string& path, int* err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (err) *err = errno;
        return std::nullopt;
    }
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) break;
        // A signal arrived before any data did; nothing was lost, so the read is simply repeated.
        if (errno == EINTR) continue;
        if (err) *err = errno;
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);
    return out;
}

int open_regular_file(const std::string& path, std::size_t max_size, int* err, std::string* error) {
    // Returns -1 itself so that each failing branch can report and leave in one statement.
    auto fail = [&](int code, std::string text) {
        if (err) *err = code;
        if (error) *error = std::move(text);
        return -1;
    };
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        return fail(e, errno_text(e));
    }
    struct stat st {};
    // Examines the open descriptor rather than the path, so the file that is checked is the one
    // that is returned.
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return fail(e, errno_text(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        const char* kind = S_ISDIR(st.st_mode)    ? "a directory"
                           : S_ISFIFO(st.st_mode) ? "a named pipe"
                           : S_ISCHR(st.st_mode)  ? "a character device"
                           : S_ISBLK(st.st_mode)  ? "a block device"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                                                  : "of an unknown kind";
        // A directory keeps its own well-known code; the other kinds share EINVAL and are told
        // apart by the text.
        if (S_ISDIR(st.st_mode)) return fail(EISDIR, errno_text(EISDIR));
        return fail(EINVAL, std::string("not a regular file (") + kind + ")");
    }
    // The limit itself is allowed: with max_size 4096, a file of 4096 bytes passes and one of 4097
    // fails.
    if (static_cast<std::uint64_t>(st.st_size) > max_size) {
        ::close(fd);
        return fail(EFBIG, fmt::format("larger than {} bytes", max_size));
    }
    return fd;
}

std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_size, int* err,
                                             std::string* error) {
    auto fail = [&](int code, std::string text) -> std::optional<std::string> {
        if (err) *err = code;
        if (error) *error = std::move(text);
        return std::nullopt;
    };
    const int fd = open_regular_file(path, max_size, err, error);
    // open_regular_file() has already filled err and error here.
    if (fd < 0) return std::nullopt;
    auto too_large = [&] {
        return fail(EFBIG, fmt::format("larger than {} bytes", max_size));
    };
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // The file may grow while it is read.
            if (out.size() + static_cast<size_t>(n) > max_size) {
                ::close(fd);
                return too_large();
            }
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return fail(e, errno_text(e));
    }
    ::close(fd);
    return out;
}

bool pread_all(int fd, char* buf, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        // pread takes an explicit offset and leaves the descriptor's own position alone, so the
        // offset has to advance along with buf.
        ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        // End of file before n bytes is a failure as well, so true means the buffer was filled
        // completely.
        if (r <= 0) return false;
        buf += r;
        n -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

std::optional<std::vector<std::string>> list_dir(const std::string& path, int* err) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        if (err) *err = errno;
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it has to be cleared before each call.
        errno = 0;
        dirent* ent = ::readdir(dir);
        if (!ent) {
            if (errno != 0) {
                if (err) *err = errno;
                ::closedir(dir);
                return std::nullopt;
            }
            break;
        }
        const char* name = ent->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// Error 2 gives "ENOENT: No such file or directory"; a number without a symbol, say 9999, gives
// "E9999: Unknown error".
std::string errno_text(int err) {
    const char* name = strerrorname_np(err);
    const char* text = strerrordesc_np(err);
    if (!name) return fmt::format("E{}: {}", err, text ? text : "Unknown error");
    return fmt::format("{}: {}", name, text ? text : "Unknown error");
}

}  // namespace qv
