/*
 * Answers from the kernel's own checks whether a path exists and whether it may be read or
 * written.
 */
#include "platform/path_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qv::platform {

PathStatus path_status(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return {PathStatus::State::exists, 0, S_ISDIR(st.st_mode)};
    const int err = errno;
    // ENOTDIR means a parent is not a directory, so nothing can exist there.
    if (err == ENOENT || err == ENOTDIR) return {PathStatus::State::missing, err, false};
    return {PathStatus::State::error, err, false};
}

bool may_access(const std::string& path, Access access, int* err) {
    // access() judges by the real user, not the effective one.
    if (::access(path.c_str(), access == Access::read ? R_OK : W_OK) == 0) return true;
    if (err) *err = errno;
    return false;
}

}  // namespace qv::platform
