#pragma once
// What the Win32 files of this folder share: environment variables and the
// messages of a module's message table, both as UTF-8. Win32 error codes as
// text: win32_error_text() of core/windows/win32_error.h.
#include <windows.h>

#include <optional>
#include <string>

#include "core/windows/win32_error.h"
#include "core/windows/windows_text.h"

namespace qv::platform::win32 {

// The environment variable in UTF-8; nullopt when it is not set.
inline std::optional<std::string> environment_variable(const wchar_t* name) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    // The variable may change between the two calls: a larger value asks again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
        if (n < value.size()) {
            value.resize(n);
            return narrow(value);
        }
        value.assign(n, L'\0');
    }
    return std::nullopt;
}

// The system's message for a Win32 error code, or with `module` for a code
// of that module's message table, without the closing line break; empty when
// there is none.
inline std::string system_message(DWORD code, HMODULE module = nullptr) {
    wchar_t* buffer = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
    if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    DWORD n = ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer) text = narrow(std::wstring_view(buffer, n));
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace qv::platform::win32
