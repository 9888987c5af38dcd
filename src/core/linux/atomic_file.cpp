#include "core/atomic_file.h"

#include "core/file.h"
#include "core/fs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qv {

namespace {

std::string dir_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Follows `path` through symbolic links to the file they name (which need
// not exist yet), so that replacing it keeps the links intact.
std::string link_target(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string target(4096, '\0');
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) return path;
        target.resize(static_cast<size_t>(n));
        path = target.front() == '/' ? target : dir_of(path) + "/" + target;
    }
    return path;
}

// Where a failed atomic replacement stopped: `temporary` when the directory
// refused the temporary file, `rename` when the target is a mount point.
enum class AtomicFailure { none, target, temporary, rename, other };

AtomicFailure replace_atomically(const std::string& path, const std::string& content, mode_t mode,
                                 std::string& error) {
    // Only a regular file is replaced: a link to a device, a FIFO or a
    // directory must not turn into a file of ours.
    if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? errno_text(EISDIR) : errno_text(EINVAL) + " (not a regular file)";
        return AtomicFailure::target;
    }
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmpl = (dir == "/" ? "" : dir) + "/." + base + ".tmp.XXXXXX";
    std::string tmp = tmpl;
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        error = errno_text(err);
        // Only a directory closed to us sends the write to the file itself:
        // a full disk or inode table would leave that emptied.
        return err == EACCES || err == EPERM ? AtomicFailure::temporary : AtomicFailure::other;
    }
    auto fail = [&](int err) {
        error = errno_text(err);
        ::close(fd);
        ::unlink(tmp.c_str());
        return AtomicFailure::other;
    };
    if (::fchmod(fd, mode) != 0) return fail(errno);
    if (!write_all(fd, content.data(), content.size())) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        error = errno_text(err);
        return AtomicFailure::other;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        error = errno_text(err);
        return err == EBUSY ? AtomicFailure::rename : AtomicFailure::other;
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return AtomicFailure::none;
}

// Empties the existing regular file `path`, writes `content` and flushes it.
bool rewrite_in_place(const std::string& path, const std::string& content, mode_t mode, std::string& error) {
    // O_NONBLOCK: a FIFO put there meanwhile must not hold us up; it is
    // refused below like anything else that is not a regular file.
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno_text(errno);
        return false;
    }
    auto fail = [&](int err) {
        error = errno_text(err);
        ::close(fd);
        return false;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        error = errno_text(EINVAL) + " (not a regular file)";
        return false;
    }
    if (::ftruncate(fd, 0) != 0) return fail(errno);
    if (!write_all(fd, content.data(), content.size())) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
        // Not our file to change the mode of; the content is saved all the same.
    }
    if (::close(fd) != 0) {
        error = errno_text(errno);
        return false;
    }
    return true;
}

}  // namespace

bool write_file_atomic(const std::string& link, const std::string& content, mode_t mode, std::string& error) {
    return replace_atomically(link_target(link), content, mode, error) == AtomicFailure::none;
}

bool save_file(const std::string& link, const std::string& content, mode_t mode, std::string& error) {
    const std::string path = link_target(link);
    switch (replace_atomically(path, content, mode, error)) {
    case AtomicFailure::none:
        return true;
    case AtomicFailure::temporary:
    case AtomicFailure::rename: {
        // Only an existing file can be rewritten; without one the error of
        // the directory is the one to report.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return false;
        error.clear();
        return rewrite_in_place(path, content, mode, error);
    }
    default:
        return false;
    }
}

bool save_file_keeping_access(const std::string& path, const std::string& content, mode_t mode, std::string& error) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists) mode = st.st_mode & 07777;
    // A file we may not write is not ours to replace; on a read-only file
    // system the save itself fails with its own error.
    if (exists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != EROFS) {
        error = errno_text(errno);
        return false;
    }
    if (!save_file(path, content, mode, error)) return false;
    if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        if (::chown(path.c_str(), st.st_uid, st.st_gid) != 0) {
            // Ownership could not be restored; the content is saved all the same.
        }
    }
    return true;
}

}  // namespace qv
