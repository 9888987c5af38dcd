#include "core/atomic_file.h"

#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "core/fs.h"
#include "core/machine_id.h"
#include "core/windows/file_handle.h"
#include "core/windows/win32_error.h"
#include "core/windows_text.h"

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

bool write_all(HANDLE h, const std::string& content, DWORD& code) {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!::WriteFile(h, p, chunk, &n, nullptr)) {
            code = ::GetLastError();
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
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

AtomicFailure replace_atomically(const std::string& path, const std::string& content, std::string& error) {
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
    Handle h(::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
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
    if (!write_all(h.get(), content, code)) return fail(code);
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
    DWORD code = 0;
    if (!::SetEndOfFile(h.get())) {  // at offset 0: empties it
        error = error_of(::GetLastError());
        return false;
    }
    if (!write_all(h.get(), content, code) || !::FlushFileBuffers(h.get())) {
        error = error_of(code ? code : ::GetLastError());
        return false;
    }
    return true;
}

}  // namespace

bool write_file_atomic(const std::string& link, const std::string& content, mode_t, std::string& error) {
    return replace_atomically(link_target(link), content, error) == AtomicFailure::none;
}

bool save_file(const std::string& link, const std::string& content, mode_t, std::string& error) {
    const std::string path = link_target(link);
    switch (replace_atomically(path, content, error)) {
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

}  // namespace qv
