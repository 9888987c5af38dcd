/*
 * Reads files, lists directories and turns error codes into text over the Win32 API. Failures
 * leave as errno values: Win32 codes pass through errno_from_win32, and a few cases such as EISDIR
 * or EFBIG are chosen here. Both whole-file readers open through open_for_reading and loop in
 * read_all, and they differ in what they refuse beforehand. The error pointers are optional and
 * are written only on failure; pread_all reports through the global errno instead.
 */
#include "core/fs.h"

#include <windows.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/windows/file_handle.h"
#include "core/windows/win32_error.h"
#include "core/windows/windows_text.h"

namespace qv {
namespace {

using Handle = FileHandle;

// Opens `path` for reading. Directories open too (backup semantics), so that
// the caller can tell one from a missing file.
HANDLE open_for_reading(const std::string& path) {
    // Full sharing lets other processes keep writing, renaming or deleting the file while it is
    // open here; without it, a file already open for writing would fail with a sharing violation.
    return ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Reads to the end, at most `max_size` bytes (more: `too_large` is set).
bool read_all(HANDLE h, std::string& out, std::size_t max_size, bool& too_large, int& err) {
    // Bytes are appended to `out` piece by piece, so after a failure it may hold a partial file.
    // `err` is not set when `too_large` is, so callers test the flag first.
    char buf[8192];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            DWORD code = ::GetLastError();
            // A pipe whose writer has closed reports an error rather than a zero-byte read; both
            // codes count as a normal end.
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return true;
            err = errno_from_win32(code);
            return false;
        }
        if (n == 0) return true;
        // Checked before the append, so `out` never passes the limit. With a limit of 10000, reads
        // of 8192 and 1808 bytes fit exactly, and one byte more fails.
        if (out.size() + n > max_size) {
            too_large = true;
            return false;
        }
        out.append(buf, n);
    }
}

struct ErrnoName {
    int value;
    const char* name;
    const char* text;
};

// The names and texts of the errno values the agent meets, as the Linux
// build prints them, so that log lines read the same on both systems.
constexpr ErrnoName ERRNO_NAMES[] = {
    {EPERM, "EPERM", "Operation not permitted"},
    {ENOENT, "ENOENT", "No such file or directory"},
    {ESRCH, "ESRCH", "No such process"},
    {EINTR, "EINTR", "Interrupted system call"},
    {EIO, "EIO", "Input/output error"},
    {ENXIO, "ENXIO", "No such device or address"},
    {E2BIG, "E2BIG", "Argument list too long"},
    {ENOEXEC, "ENOEXEC", "Exec format error"},
    {EBADF, "EBADF", "Bad file descriptor"},
    {ECHILD, "ECHILD", "No child processes"},
    {EAGAIN, "EAGAIN", "Resource temporarily unavailable"},
    {ENOMEM, "ENOMEM", "Cannot allocate memory"},
    {EACCES, "EACCES", "Permission denied"},
    {EFAULT, "EFAULT", "Bad address"},
    {EBUSY, "EBUSY", "Device or resource busy"},
    {EEXIST, "EEXIST", "File exists"},
    {EXDEV, "EXDEV", "Invalid cross-device link"},
    {ENODEV, "ENODEV", "No such device"},
    {ENOTDIR, "ENOTDIR", "Not a directory"},
    {EISDIR, "EISDIR", "Is a directory"},
    {EINVAL, "EINVAL", "Invalid argument"},
    {ENFILE, "ENFILE", "Too many open files in system"},
    {EMFILE, "EMFILE", "Too many open files"},
    {ENOTTY, "ENOTTY", "Inappropriate ioctl for device"},
    {EFBIG, "EFBIG", "File too large"},
    {ENOSPC, "ENOSPC", "No space left on device"},
    {ESPIPE, "ESPIPE", "Illegal seek"},
    {EROFS, "EROFS", "Read-only file system"},
    {EMLINK, "EMLINK", "Too many links"},
    {EPIPE, "EPIPE", "Broken pipe"},
    {EDOM, "EDOM", "Numerical argument out of domain"},
    {ERANGE, "ERANGE", "Numerical result out of range"},
    {EDEADLK, "EDEADLK", "Resource deadlock avoided"},
    {ENAMETOOLONG, "ENAMETOOLONG", "File name too long"},
    {ENOLCK, "ENOLCK", "No locks available"},
    {ENOSYS, "ENOSYS", "Function not implemented"},
    {ENOTEMPTY, "ENOTEMPTY", "Directory not empty"},
    {ELOOP, "ELOOP", "Too many levels of symbolic links"},
    {ETIMEDOUT, "ETIMEDOUT", "Connection timed out"},
    {ECONNREFUSED, "ECONNREFUSED", "Connection refused"},
    {ECONNRESET, "ECONNRESET", "Connection reset by peer"},
    {EADDRINUSE, "EADDRINUSE", "Address already in use"},
    {ENOTSUP, "ENOTSUP", "Operation not supported"},
};

}  // namespace

std::optional<std::string> read_file(const std::string& path, int* err) {
    Handle h(open_for_reading(path));
    // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null, so a plain test of the
    // unique_ptr would take a failed open for a good one.
    if (h.get() == INVALID_HANDLE_VALUE) {
        if (err) *err = errno_from_win32(::GetLastError());
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // Without this check a directory would open and then fail in ReadFile with a less telling
    // error. If the query itself fails, the read goes ahead and decides.
    if (::GetFileInformationByHandle(h.get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (err) *err = EISDIR;
        return std::nullopt;
    }
    std::string out;
    bool too_large = false;
    int e = 0;
    // The string's own maximum serves as the limit, so in practice size is bounded by memory.
    if (!read_all(h.get(), out, out.max_size(), too_large, e)) {
        if (err) *err = too_large ? EFBIG : e;
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_size, int* err,
                                             std::string* error) {
    // Each refusal goes through here, so the code and the text are set together and either pointer
    // may be null.
    auto fail = [&](int code, std::string text) -> std::optional<std::string> {
        if (err) *err = code;
        if (error) *error = std::move(text);
        return std::nullopt;
    };
    Handle h(open_for_reading(path));
    if (h.get() == INVALID_HANDLE_VALUE) {
        int e = errno_from_win32(::GetLastError());
        return fail(e, errno_text(e));
    }
    // A pipe or a device is refused before anything is read from it.
    switch (::GetFileType(h.get())) {
    case FILE_TYPE_DISK:
        break;
    case FILE_TYPE_PIPE:
        return fail(EINVAL, "not a regular file (a named pipe)");
    case FILE_TYPE_CHAR:
        return fail(EINVAL, "not a regular file (a character device)");
    default:
        return fail(EINVAL, "not a regular file (of an unknown kind)");
    }
    // This query must succeed, unlike in read_file, because the size check below depends on it.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) {
        int e = errno_from_win32(::GetLastError());
        return fail(e, errno_text(e));
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(EISDIR, errno_text(EISDIR));
    auto too_large = [&] { return fail(EFBIG, fmt::format("larger than {} bytes", max_size)); };
    // The high half is widened before the shift, since shifting a 32-bit DWORD by 32 is undefined.
    // High 1 and low 0 give 4294967296.
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // Refuses an oversized file before reading any of it; a file of exactly `max_size` bytes
    // passes.
    if (size > max_size) return too_large();
    std::string out;
    bool larger = false;
    int e = 0;
    // The file may grow while it is read.
    if (!read_all(h.get(), out, max_size, larger, e)) return larger ? too_large() : fail(e, errno_text(e));
    return out;
}

// True only when all `n` bytes were read. Reaching the end of the file first returns false without
// setting errno, so errno alone does not tell a short file from an error.
bool pread_all(int fd, char* buf, std::size_t n, std::uint64_t offset) {
    auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    while (n > 0) {
        // The OVERLAPPED carries the position, split into two halves: offset 0x100000010 becomes
        // Offset 0x10 and OffsetHigh 1. On a synchronous handle ReadFile still moves the file
        // pointer, unlike pread on Linux.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        // ReadFile takes a 32-bit count, so a larger request is read in pieces of at most
        // 2147483647 bytes.
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, std::numeric_limits<DWORD>::max() / 2));
        DWORD got = 0;
        if (!::ReadFile(h, buf, want, &got, &at)) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_HANDLE_EOF) return false;
            errno = errno_from_win32(code);
            return false;
        }
        if (got == 0) return false;
        buf += got;
        n -= got;
        offset += got;
    }
    return true;
}

std::optional<std::vector<std::string>> list_dir(const std::string& path, int* err) {
    // A file is not a directory to list (FindFirstFileW would name the file).
    DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (err) *err = errno_from_win32(::GetLastError());
        return std::nullopt;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (err) *err = ENOTDIR;
        return std::nullopt;
    }
    std::string pattern = path;
    // "C:\logs" becomes "C:\logs\*", while "C:\logs\" gets only the star.
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW entry{};
    HANDLE find = ::FindFirstFileExW(widen(pattern).c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                     nullptr, 0);
    std::vector<std::string> names;
    if (find == INVALID_HANDLE_VALUE) {
        DWORD code = ::GetLastError();
        // No match at all is an empty listing, not an error.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES) return names;
        if (err) *err = errno_from_win32(code);
        return std::nullopt;
    }
    do {
        std::wstring_view name(entry.cFileName);
        // `continue` in a do-while jumps to the condition, so FindNextFileW still advances.
        if (name == L"." || name == L"..") continue;
        names.push_back(narrow(name));
    } while (::FindNextFileW(find, &entry));
    // Taken before FindClose, which may overwrite the last error. The loop ends the same way on
    // completion and on failure, and only this code tells them apart; on failure the names
    // gathered so far are dropped.
    DWORD code = ::GetLastError();
    ::FindClose(find);
    if (code != ERROR_NO_MORE_FILES) {
        if (err) *err = errno_from_win32(code);
        return std::nullopt;
    }
    return names;
}

// ENOENT gives "ENOENT: No such file or directory"; a value missing from the table, such as 999,
// gives "E999: Unknown error".
std::string errno_text(int err) {
    for (const auto& e : ERRNO_NAMES)
        if (e.value == err) return fmt::format("{}: {}", e.name, e.text);
    return fmt::format("E{}: Unknown error", err);
}

}  // namespace qv
