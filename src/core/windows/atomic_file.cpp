#include "core/atomic_file.h"

#include <windows.h>
#include <aclapi.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "core/fs.h"
#include "core/machine_id.h"
#include "core/windows/file.h"
#include "core/windows/file_handle.h"
#include "core/windows/win32_error.h"
#include "core/windows/windows_text.h"

// On Windows a file's access is its access list, inherited from its folder:
// the POSIX `mode` has nothing to set and is ignored.
namespace qv {
namespace {

using Handle = FileHandle;

std::string error_of(DWORD code) { return errno_text(errno_from_win32(code)) + " (" + win32_error_text(code) + ")"; }

// Follows `path` through symbolic links to the file they name (which need
// not exist yet), so that replacing it keeps the links intact.
std::string link_target(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        std::filesystem::path p = std::filesystem::u8path(path);
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec))) return path;
        std::filesystem::path target = std::filesystem::read_symlink(p, ec);
        if (ec) return path;
        if (target.is_relative()) target = p.parent_path() / target;
        auto text = target.u8string();
        path.assign(text.begin(), text.end());
    }
    return path;
}

// The folder part of `path` (either separator), "." when there is none.
std::string dir_of(const std::string& path) {
    auto slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

enum class AtomicFailure { none, target, temporary, rename, other };

// The access list of an existing file, to be given to its replacement.
class AccessList {
public:
    AccessList() = default;
    ~AccessList() {
        if (descriptor_) ::LocalFree(descriptor_);
    }
    AccessList(const AccessList&) = delete;
    AccessList& operator=(const AccessList&) = delete;

    // Reads the access list of `path`; false with the Win32 error code.
    bool read(const std::wstring& path, DWORD& code) {
        PACL dacl = nullptr;
        code = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                       &dacl, nullptr, &descriptor_);
        if (code != ERROR_SUCCESS) return false;
        attributes_.lpSecurityDescriptor = descriptor_;
        return true;
    }
    // For the new file: the list read (its entries as they were, those the
    // folder handed down included), or none (what the folder hands down).
    SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

AtomicFailure replace_atomically(const std::string& path, const std::string& content, std::string& error,
                                 AccessList& access) {
    const std::wstring wpath = widen(path);
    // Only a regular file is replaced.
    DWORD attributes = ::GetFileAttributesW(wpath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT))) {
        error = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? errno_text(EISDIR)
                                                        : errno_text(EINVAL) + " (not a regular file)";
        return AtomicFailure::target;
    }
    // A temporary file of a random name next to the target.
    unsigned char r[6];
    if (!detail::random_bytes(r, sizeof r)) {
        error = errno_text(EIO) + " (no random name for the temporary file)";
        return AtomicFailure::other;
    }
    std::string suffix;
    for (unsigned char c : r) suffix += "0123456789abcdef"[c >> 4], suffix += "0123456789abcdef"[c & 15];
    const std::string tmp = dir_of(path) + "\\." + base_of(path) + ".tmp." + suffix;
    const std::wstring wtmp = widen(tmp);
    // Given at creation, the access list holds from the first byte of the
    // content on.
    Handle h(::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, access.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
        DWORD code = ::GetLastError();
        error = error_of(code);
        // Only a folder closed to us sends the write to the file itself:
        // a full disk would leave that emptied.
        return code == ERROR_ACCESS_DENIED ? AtomicFailure::temporary : AtomicFailure::other;
    }
    auto fail = [&](DWORD code) {
        error = error_of(code);
        h.reset();
        ::DeleteFileW(wtmp.c_str());
        return AtomicFailure::other;
    };
    DWORD code = 0;
    if (!detail::write_all(h.get(), content.data(), content.size())) return fail(::GetLastError());
    if (!::FlushFileBuffers(h.get())) return fail(::GetLastError());
    h.reset();
    if (!::MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        code = ::GetLastError();
        ::DeleteFileW(wtmp.c_str());
        error = error_of(code);
        // A target held open without FILE_SHARE_DELETE cannot be replaced,
        // only rewritten.
        return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ? AtomicFailure::rename
                                                                              : AtomicFailure::other;
    }
    return AtomicFailure::none;
}

// Empties the existing regular file `path`, writes `content` and flushes it.
bool rewrite_in_place(const std::string& path, const std::string& content, std::string& error) {
    Handle h(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
        error = error_of(::GetLastError());
        return false;
    }
    if (::GetFileType(h.get()) != FILE_TYPE_DISK) {
        error = errno_text(EINVAL) + " (not a regular file)";
        return false;
    }
    if (!::SetEndOfFile(h.get())) {  // at offset 0: empties it
        error = error_of(::GetLastError());
        return false;
    }
    if (!detail::write_all(h.get(), content.data(), content.size()) || !::FlushFileBuffers(h.get())) {
        error = error_of(::GetLastError());
        return false;
    }
    return true;
}

// Replaces `path` atomically, or rewrites it where only that is possible;
// the replacement gets `access` where it was read.
bool save(const std::string& path, const std::string& content, std::string& error, AccessList& access) {
    switch (replace_atomically(path, content, error, access)) {
    case AtomicFailure::none:
        return true;
    case AtomicFailure::temporary:
    case AtomicFailure::rename: {
        // Only an existing file can be rewritten; without one the error of
        // the folder is the one to report.
        if (::GetFileAttributesW(widen(path).c_str()) == INVALID_FILE_ATTRIBUTES) return false;
        error.clear();
        return rewrite_in_place(path, content, error);
    }
    default:
        return false;
    }
}

}  // namespace

bool write_file_atomic(const std::string& link, const std::string& content, mode_t, std::string& error) {
    AccessList inherited;
    return replace_atomically(link_target(link), content, error, inherited) == AtomicFailure::none;
}

bool save_file(const std::string& link, const std::string& content, mode_t, std::string& error) {
    AccessList inherited;
    return save(link_target(link), content, error, inherited);
}

bool save_file_keeping_access(const std::string& link, const std::string& content, mode_t, std::string& error) {
    const std::string path = link_target(link);
    const std::wstring wpath = widen(path);
    AccessList access;
    const DWORD attributes = ::GetFileAttributesW(wpath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_READONLY) {
            error = errno_text(EACCES) + " (a read-only file)";
            return false;
        }
        // A temporary file gets what the folder hands down: the replacement
        // takes the access list of the file it replaces instead, so that the
        // entries given to that file alone are kept. (What is not a regular
        // file is refused by the replacement.)
        DWORD code = 0;
        if (!(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) &&
            !access.read(wpath, code)) {
            error = error_of(code);
            return false;
        }
    }
    return save(path, content, error, access);
}

}  // namespace qv
