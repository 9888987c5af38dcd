#include "platform/windows_user.h"

#include <windows.h>
#include <lmcons.h>
#include <shlobj.h>

#include <cstdlib>
#include <stdexcept>

namespace qv {
namespace {

class Win32UserFacilities final : public WindowsUserFacilities {
public:
    std::string user_profile_dir() const override {
        char path[MAX_PATH] = {0};
        if (SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_PROFILE, nullptr, 0, path))) return path;
        if (const char* p = std::getenv("USERPROFILE")) return p;
        return {};
    }
    std::optional<std::string> login_name() const override {
        char name[UNLEN + 1] = {0};
        DWORD size = sizeof name;
        if (!GetUserNameA(name, &size) || size == 0) return std::nullopt;
        return std::string(name);
    }
    bool is_user_an_admin() const override {
        HMODULE shell = LoadLibraryA("shell32.dll");
        if (!shell) throw std::runtime_error("shell32 unavailable");
        using IsUserAnAdminFn = BOOL(WINAPI*)();
        auto fn = reinterpret_cast<IsUserAnAdminFn>(reinterpret_cast<void*>(GetProcAddress(shell, "IsUserAnAdmin")));
        if (!fn) {
            FreeLibrary(shell);
            throw std::runtime_error("IsUserAnAdmin not found in shell32");
        }
        bool admin = fn() != FALSE;
        FreeLibrary(shell);
        return admin;
    }
};

}  // namespace

const WindowsUserFacilities& windows_user_facilities() {
    static const Win32UserFacilities facilities;
    return facilities;
}

}  // namespace qv
