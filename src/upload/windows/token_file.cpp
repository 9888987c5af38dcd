// Saving the token with Win32 calls: the file keeps its ACL (save_file
// replaces its content); a read-only file is not replaced.
#include "upload/token_file.h"

#include <windows.h>

#include "core/atomic_file.h"
#include "core/debug.h"
#include "core/windows_text.h"

namespace qv::upload {

bool save_token(const std::string& path, const std::string& token) {
    auto permission_denied = [&] {
        log("Permission denied writing to " + path + ". Proceeding with in-memory token.", LogLevel::warn);
    };
    const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        permission_denied();
        return false;
    }
    std::string error;
    if (!save_file(path, token, 0600, error)) {
        if (error.rfind("EACCES", 0) == 0 || error.rfind("EPERM", 0) == 0) {
            permission_denied();
        } else {
            log("Error saving token: " + error, LogLevel::error);
        }
        return false;
    }
    return true;
}

}  // namespace qv::upload
