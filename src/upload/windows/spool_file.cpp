// The spool's files with Win32 calls. A segment is a file handle behind a
// descriptor of the C runtime (_open_osfhandle), opened with delete sharing
// so that a segment can be removed while another descriptor reads it, as on
// POSIX; reads at an offset and appends go through the handle itself.
#include "upload/spool_file.h"

#include <windows.h>
#include <sddl.h>
#include <io.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/windows/win32_error.h"
#include "core/windows_text.h"

namespace qv::upload::detail {
namespace {

bool fail() {
    errno = errno_from_win32(::GetLastError());
    return false;
}

HANDLE handle_of(int fd) {
    auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) errno = EBADF;
    return h;
}

int descriptor_of(HANDLE h, int flags) {
    if (h == INVALID_HANDLE_VALUE) {
        fail();
        return -1;
    }
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
    if (fd < 0) {
        ::CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Full control for SYSTEM, the Administrators group and the creator (owner),
// inherited by files and folders; protected from the parent's entries.
constexpr const wchar_t* SPOOL_DIRECTORY_SDDL = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";

}  // namespace

bool make_spool_directory(const std::string& dir) {
    // Samples are the host's data: a new directory is for SYSTEM, the
    // Administrators and its owner (the agent's account) alone, whatever
    // its parent would hand down; its files inherit that.
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(SPOOL_DIRECTORY_SDDL, SDDL_REVISION_1, &descriptor,
                                                                nullptr))
        return fail();
    attributes.lpSecurityDescriptor = descriptor;
    const bool made = ::CreateDirectoryW(widen(dir).c_str(), &attributes);
    const DWORD code = ::GetLastError();
    ::LocalFree(descriptor);
    if (made || code == ERROR_ALREADY_EXISTS) return true;
    errno = errno_from_win32(code);
    return false;
}

bool stat_directory(const std::string& dir, bool& is_dir) {
    DWORD attributes = ::GetFileAttributesW(widen(dir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail();
    is_dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}

// Access on Windows is the directory's ACL, inherited from its parent.
void restrict_to_owner(const std::string&) {}

bool can_read_directory(const std::string& dir) {
    std::wstring pattern = widen(dir) + L"\\*";
    WIN32_FIND_DATAW entry{};
    HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND || fail();
    ::FindClose(find);
    return true;
}

bool can_write_directory(const std::string& dir) {
    // The only sure test of the ACL: create a file there (and remove it).
    std::wstring probe = widen(dir) + L"\\.write-test-" + std::to_wstring(::GetCurrentProcessId());
    HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail();
    ::CloseHandle(h);
    return true;
}

std::optional<std::uint64_t> available_bytes(const std::string& dir) {
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(widen(dir).c_str(), &available, nullptr, nullptr)) return std::nullopt;
    return available.QuadPart;
}

// NTFS journals the directory entries: no flush of the folder is needed
// (nor possible without backup rights).
void sync_directory(const std::string&) {}

int open_segment(const std::string& path) {
    HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    return descriptor_of(h, _O_RDONLY | _O_BINARY);
}

int create_segment(const std::string& path) {
    HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    return descriptor_of(h, _O_BINARY);
}

void close_segment(int fd) { ::_close(fd); }

bool remove_segment(const std::string& path) { return ::DeleteFileW(widen(path).c_str()) || fail(); }

std::optional<std::uint64_t> segment_size(int fd) {
    HANDLE h = handle_of(fd);
    LARGE_INTEGER size{};
    if (h == INVALID_HANDLE_VALUE || !::GetFileSizeEx(h, &size)) return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool write_all(int fd, const char* buf, std::size_t n) {
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return false;
    // One writer at a time (the spool's lock): the end is where it appends.
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(h, zero, nullptr, FILE_END)) return fail();
    while (n > 0) {
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, std::numeric_limits<DWORD>::max() / 2));
        DWORD put = 0;
        if (!::WriteFile(h, buf, want, &put, nullptr)) return fail();
        if (put == 0) {
            errno = EIO;
            return false;
        }
        buf += put;
        n -= put;
    }
    return true;
}

bool truncate_segment(int fd, std::uint64_t size) {
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) return fail();
    return true;
}

void sync_segment(int fd) {
    HANDLE h = handle_of(fd);
    if (h != INVALID_HANDLE_VALUE) ::FlushFileBuffers(h);
}

}  // namespace qv::upload::detail
