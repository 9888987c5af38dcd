/*
 * Answers path queries through Win32 and the C runtime, giving failures as errno values so that
 * callers need no Windows error codes.
 */
#include "platform/path_access.h"

#include <windows.h>
#include <io.h>

#include <cerrno>

#include "core/windows/windows_text.h"

namespace qv::platform {

PathStatus path_status(const std::string& path) {
    // GetFileAttributes follows a symbolic link to what it names.
    const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return {PathStatus::State::exists, 0, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
    switch (::GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        // A name that Windows rejects as malformed cannot exist, so it counts as missing.
        case ERROR_INVALID_NAME:
            return {PathStatus::State::missing, ENOENT, false};
        case ERROR_ACCESS_DENIED:
            return {PathStatus::State::error, EACCES, false};
        // Other failures, such as a sharing violation, all become EIO.
        default:
            return {PathStatus::State::error, EIO, false};
    }
}

bool may_access(const std::string& path, Access access, int* err) {
    // Mode 4 asks for reading, 2 for writing. On success `err` is left untouched.
    if (::_waccess(widen(path).c_str(), access == Access::read ? 4 : 2) == 0) return true;
    if (err) *err = errno;
    return false;
}

}  // namespace qv::platform
