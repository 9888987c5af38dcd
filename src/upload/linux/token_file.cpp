// Saving the token with POSIX calls: the file keeps its mode and owner.
#include "upload/token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/atomic_file.h"
#include "core/debug.h"
#include "core/fs.h"

namespace qv::upload {

// Mode and owner are read before the write, as they are applied from st afterwards. On false the
// reason has already been logged.
bool save_token(const std::string& path, const std::string& token) {
    struct stat st {};
    mode_t mode = 0600;
    bool exists = ::stat(path.c_str(), &st) == 0;
    // Keeps the permission, set-ID and sticky bits and masks out the file type.
    if (exists) mode = st.st_mode & 07777;
    auto permission_denied = [&] {
        log("Permission denied writing to " + path + ". Proceeding with in-memory token.", LogLevel::warn);
    };
    // AT_EACCESS tests the effective IDs, the ones file access goes by; plain access() would test
    // the real ones.
    if (exists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        int err = errno;
        if (err == EACCES || err == EPERM) {
            permission_denied();
            return false;
        }
        // On a read-only file system save_file() is still tried, and its outcome decides.
        if (err != EROFS) {
            log("Error saving token: " + errno_text(err), LogLevel::error);
            return false;
        }
    }
    std::string error;
    if (!save_file(path, token, mode, error)) {
        if (error.rfind("EACCES", 0) == 0 || error.rfind("EPERM", 0) == 0) {
            permission_denied();
        } else {
            log("Error saving token: " + error, LogLevel::error);
        }
        return false;
    }
    // Skips the call when the process's own IDs already match the recorded ones.
    if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        if (::chown(path.c_str(), st.st_uid, st.st_gid) != 0) {
            // Ownership could not be restored; the content is saved all the same.
        }
    }
    return true;
}

}  // namespace qv::upload
