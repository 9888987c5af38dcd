#include "platform/windows_user.h"

#include <windows.h>
// The known-folder identifiers are defined here rather than taken from
// libuuid.
#include <initguid.h>
#include <knownfolders.h>
#include <lmcons.h>
#include <shlobj.h>

#include <stdexcept>

#include "platform/windows/win32_text.h"

namespace qv {
namespace {

class Win32UserFacilities final : public WindowsUserFacilities {
public:
    // The shell's profile folder of the current user (C:\Users\name);
    // USERPROFILE when the shell cannot tell.
    std::string user_profile_dir() const override {
        wchar_t* path = nullptr;
        HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &path);
        std::string dir;
        if (SUCCEEDED(hr) && path) dir = narrow(path);
        ::CoTaskMemFree(path);  // also when the call failed
        if (!dir.empty()) return dir;
        return platform::win32::environment_variable(L"USERPROFILE").value_or(std::string());
    }

    std::optional<std::string> login_name() const override {
        wchar_t name[UNLEN + 1] = {0};
        DWORD size = UNLEN + 1;  // in: characters of the buffer; out: with the terminating null
        if (!::GetUserNameW(name, &size) || size <= 1) return std::nullopt;
        std::string text = narrow(std::wstring_view(name, size - 1));
        if (text.empty()) return std::nullopt;
        return text;
    }

    // IsUserAnAdmin of the shell, looked up by name so that a shell32 without
    // it is the failure the interface reports rather than a start-up error.
    bool is_user_an_admin() const override {
        HMODULE shell = ::LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!shell) throw std::runtime_error("shell32.dll cannot be loaded: " + win32_error_text(::GetLastError()));
        using IsUserAnAdminFn = BOOL(WINAPI*)();
        auto fn = reinterpret_cast<IsUserAnAdminFn>(reinterpret_cast<void*>(::GetProcAddress(shell, "IsUserAnAdmin")));
        if (!fn) {
            std::string error = win32_error_text(::GetLastError());
            ::FreeLibrary(shell);
            throw std::runtime_error("IsUserAnAdmin not found in shell32.dll: " + error);
        }
        bool admin = fn() != FALSE;
        ::FreeLibrary(shell);
        return admin;
    }
};

}  // namespace

const WindowsUserFacilities& windows_user_facilities() {
    static const Win32UserFacilities facilities;
    return facilities;
}

}  // namespace qv
