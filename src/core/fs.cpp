#include "core/fs.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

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
        if (errno == EINTR) continue;
        if (err) *err = errno;
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);
    return out;
}

}  // namespace qv
