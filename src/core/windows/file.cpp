// Files and directories with Win32 calls. A file is a handle behind a
// descriptor of the C runtime (_open_osfhandle), opened with delete sharing
// so that it can be removed while another descriptor reads it, as on POSIX;
// reads at an offset and writes go through the handle itself.
#include "core/file.h"

#include <windows.h>
#include <sddl.h>
#include <io.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "core/fs.h"
#include "core/machine_id.h"
#include "core/windows/file.h"
#include "core/windows/win32_error.h"
#include "core/windows/windows_text.h"

namespace qv {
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
constexpr const wchar_t* PRIVATE_DIRECTORY_SDDL = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";

// A security descriptor made from SDDL text, freed with its object.
class Descriptor {
public:
    explicit Descriptor(const std::wstring& sddl) {
        ok_ = ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                     nullptr);
        attributes_.lpSecurityDescriptor = descriptor_;
    }
    ~Descriptor() {
        if (descriptor_) ::LocalFree(descriptor_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    bool ok() const { return ok_; }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    bool ok_ = false;
};

// Full control for the agent's account and the system, nothing inherited
// from the folder (and, `inherit`, handed down to what a directory holds).
// The account is named by its SID: the Owner Rights SID would leave an
// administrator's files to the Administrators group, and Wine keeps only the
// owner's and the system's entries. Empty when the account is unknown.
std::wstring account_only_sddl(bool inherit) {
    const std::wstring sid = detail::account_sid();
    if (sid.empty()) return {};
    const std::wstring flags = inherit ? L"OICI" : L"";
    return L"D:P(A;" + flags + L";FA;;;" + sid + L")(A;" + flags + L";FA;;;SY)";
}

}  // namespace

namespace detail {

bool write_all(HANDLE h, const char* buf, std::size_t n) {
    while (n > 0) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
        DWORD put = 0;
        if (!::WriteFile(h, buf, want, &put, nullptr)) return false;
        if (put == 0) {
            ::SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        buf += put;
        n -= put;
    }
    return true;
}

std::wstring account_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::wstring out;
    std::string buffer(size, '\0');
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        wchar_t* text = nullptr;
        if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
            out = text;
            ::LocalFree(text);
        }
    }
    ::CloseHandle(token);
    return out;
}

}  // namespace detail

bool make_private_directory(const std::string& dir) {
    // Samples are the host's data: a new directory is for SYSTEM, the
    // Administrators and its owner (the agent's account) alone, whatever
    // its parent would hand down; its files inherit that.
    Descriptor descriptor(PRIVATE_DIRECTORY_SDDL);
    if (!descriptor.ok()) return fail();
    if (::CreateDirectoryW(widen(dir).c_str(), descriptor.attributes()) || ::GetLastError() == ERROR_ALREADY_EXISTS)
        return true;
    return fail();
}

std::optional<std::string> make_private_temp_directory(const std::string& prefix, std::string& error) {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) {
        error = errno_text(ENOENT) + " (no temporary folder)";
        return std::nullopt;
    }
    const std::wstring sddl = account_only_sddl(true);
    if (sddl.empty()) {
        error = errno_text(EACCES) + " (the account's SID is unknown)";
        return std::nullopt;
    }
    Descriptor descriptor(sddl);
    if (!descriptor.ok()) {
        const DWORD code = ::GetLastError();
        error = errno_text(errno_from_win32(code)) + " (" + win32_error_text(code) + ")";
        return std::nullopt;
    }
    unsigned char bytes[8];
    if (!detail::random_bytes(bytes, sizeof bytes)) {
        error = errno_text(EIO) + " (no random source)";
        return std::nullopt;
    }
    static constexpr wchar_t HEX[] = L"0123456789abcdef";
    std::wstring name(temp, n);
    if (name.back() != L'\\') name += L'\\';
    name += widen(prefix);
    for (unsigned char b : bytes) {
        name += HEX[b >> 4];
        name += HEX[b & 0xf];
    }
    if (!::CreateDirectoryW(name.c_str(), descriptor.attributes())) {
        const DWORD code = ::GetLastError();
        error = errno_text(errno_from_win32(code)) + " (" + win32_error_text(code) + ")";
        return std::nullopt;
    }
    return narrow(name);
}

bool remove_directory(const std::string& dir) { return ::RemoveDirectoryW(widen(dir).c_str()) || fail(); }

bool stat_directory(const std::string& dir, bool& is_dir) {
    DWORD attributes = ::GetFileAttributesW(widen(dir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail();
    is_dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}

// Access on Windows is the directory's access list, inherited from its parent.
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
    // The only sure test of the access list: create a file there (and remove it).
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

int open_for_reading(const std::string& path) {
    HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    return descriptor_of(h, _O_RDONLY | _O_BINARY);
}

int create_for_appending(const std::string& path) {
    HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    return descriptor_of(h, _O_BINARY);
}

int create_private_file(const std::string& path) {
    const std::wstring sddl = account_only_sddl(false);
    if (sddl.empty()) {
        errno = EACCES;
        return -1;
    }
    Descriptor descriptor(sddl);
    if (!descriptor.ok()) {
        fail();
        return -1;
    }
    HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, descriptor.attributes(), CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    return descriptor_of(h, _O_WRONLY | _O_BINARY);
}

void close_file(int fd) { ::_close(fd); }

bool remove_file(const std::string& path) { return ::DeleteFileW(widen(path).c_str()) || fail(); }

std::optional<std::uint64_t> file_size(int fd) {
    HANDLE h = handle_of(fd);
    LARGE_INTEGER size{};
    if (h == INVALID_HANDLE_VALUE || !::GetFileSizeEx(h, &size)) return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool write_all(int fd, const char* buf, std::size_t n) {
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return false;
    // One writer at a time: the end is where it appends.
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(h, zero, nullptr, FILE_END)) return fail();
    return detail::write_all(h, buf, n) || fail();
}

bool truncate_file(int fd, std::uint64_t size) {
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) return fail();
    return true;
}

void sync_file_data(int fd) {
    HANDLE h = handle_of(fd);
    if (h != INVALID_HANDLE_VALUE) ::FlushFileBuffers(h);
}

}  // namespace qv
