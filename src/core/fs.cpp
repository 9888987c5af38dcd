/*
 * Runs the POSIX read and directory loops to their end, so that a caller gets a complete result or
 * nullopt with an errno value, which errno_text() can turn into log text.
 */
#include "core/fs.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qv {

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
        // A signal that came before any data is no failure, so the read is repeated.
        if (errno == EINTR) continue;
        // Taken before close(), which may overwrite errno; the partial content is dropped.
        if (err) *err = errno;
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);
    return out;
}

std::optional<std::vector<std::string>> list_dir(const std::string& path, int* err) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        if (err) *err = errno;
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir() returns null at the end and on an error alike; only an errno zeroed before
        // each call tells them apart.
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

std::string errno_text(int err) {
    const char* name = strerrorname_np(err);
    const char* text = strerrordesc_np(err);
    // glibc returns null for a number it does not know: 9999 gives "E9999: Unknown error".
    if (!name) return fmt::format("E{}: {}", err, text ? text : "Unknown error");
    return fmt::format("{}: {}", name, text ? text : "Unknown error");
}

}  // namespace qv
