// Files and directories with POSIX calls.
#include "core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/fs.h"

namespace qv {

// EEXIST counts as success, so the call can be repeated; the mode of an existing directory stays
// as it is.
bool make_private_directory(const std::string& dir) { return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST; }

std::optional<std::string> make_private_temp_directory(const std::string& prefix, std::string& error) {
    // mkdtemp replaces the six X characters in place, so this string is first the pattern and then
    // the resulting path.
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp makes it 0700.
    if (!::mkdtemp(tmpl.data())) {
        error = errno_text(errno);
        return std::nullopt;
    }
    return tmpl;
}

bool remove_directory(const std::string& dir) { return ::rmdir(dir.c_str()) == 0; }

// On failure is_dir keeps the caller's value, so it means something only after a true return. A
// symbolic link is followed to its target.
bool stat_directory(const std::string& dir, bool& is_dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    is_dir = S_ISDIR(st.st_mode);
    return true;
}

void restrict_to_owner(const std::string& dir) {
    struct stat st {};
    // 077 selects the group and other bits: 0755 leaves 055 and is tightened, while 0700 leaves 0
    // and is not touched.
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
        ::chmod(dir.c_str(), 0700);
}

// Read permission lists the names, search permission (X_OK) reaches the entries behind them; both
// are needed.
bool can_read_directory(const std::string& dir) { return ::access(dir.c_str(), R_OK | X_OK) == 0; }

bool can_write_directory(const std::string& dir) { return ::access(dir.c_str(), W_OK) == 0; }

std::optional<std::uint64_t> available_bytes(const std::string& dir) {
    struct statvfs vfs {};
    if (::statvfs(dir.c_str(), &vfs) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize; the cast widens
    // before the multiplication.
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

void sync_directory(const std::string& dir) {
    // Syncing the directory itself makes new, renamed or removed entries durable, which syncing a
    // file need not do.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

int open_for_reading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int create_for_appending(const std::string& path) {
    // O_EXCL refuses an existing name, and O_APPEND puts each write at the current end of the
    // file.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
}

int create_private_file(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void close_file(int fd) { ::close(fd); }

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::optional<std::uint64_t> file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool write_all(int fd, const char* buf, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, buf, n);
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure too, since retrying it could loop forever.
        if (w <= 0) return false;
        buf += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool truncate_file(int fd, std::uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

// fdatasync skips metadata that is not needed to read the data back, such as the modification
// time.
void sync_file_data(int fd) { ::fdatasync(fd); }

}  // namespace qv
