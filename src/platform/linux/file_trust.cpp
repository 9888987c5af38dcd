#include "platform/file_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs.h"

namespace qv::platform {

std::optional<std::string> untrusted_writers(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno_text(errno);
    if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return fmt::format("owned by uid {}", st.st_uid);
    if (st.st_mode & S_IWOTH) return std::string("writable by everyone");
    // The agent's own group, or root's, may write it; any other group's
    // members are other accounts.
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0 && st.st_gid != ::getegid())
        return fmt::format("writable by group {}", st.st_gid);
    return std::nullopt;
}

}  // namespace qv::platform
