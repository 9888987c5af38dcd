/*
 * Translates Win32 error codes two ways: into the nearest errno value, and into a one-line message
 * that ends with the number. Both functions take the code as an argument and leave GetLastError()
 * alone, so the caller has to read it before another Win32 call replaces it. The message comes
 * from the system's own table as UTF-16 and passes through narrow() on its way to UTF-8.
 */
#include "core/windows/win32_error.h"

#include <windows.h>

#include <cerrno>

#include "core/windows/windows_text.h"

namespace qv {

// Several codes share one errno, so the original code cannot be recovered from the result. A
// sharing violation and a denied access, for instance, both come back as EACCES.
int errno_from_win32(unsigned long code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
        return EACCES;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_BUSY:
    case ERROR_PIPE_BUSY:
        return EBUSY;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_HANDLE:
        return EINVAL;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
        return ENOSYS;
    // This also catches ERROR_SUCCESS (0), so call the function after a failure and not to find
    // out whether there was one.
    default:
        return EIO;
    }
}

std::string win32_error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer. IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are
    // passed for them.
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                               nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                               reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    // narrow() makes its own copy, so the system's buffer can be freed on the next line.
    if (n > 0 && buffer) text = narrow(std::wstring_view(buffer, n));
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) text.pop_back();
    // A code without a system message still yields a usable text that carries the number.
    if (text.empty()) return "error " + std::to_string(code);
    return text + " (error " + std::to_string(code) + ")";
}

}  // namespace qv
