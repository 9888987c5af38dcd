#include "platform/nvml.h"

#include <windows.h>

#include "platform/windows/win32_text.h"

namespace qv::nvml::detail {
namespace {

// Drivers before 2019 installed NVML only here, not in the system directory.
constexpr const wchar_t* NVSMI_SUBDIR = L"\\NVIDIA Corporation\\NVSMI\\";

HMODULE load(const std::wstring& path) {
    // A library that lacks one of its own dependencies fails the call
    // instead of showing the user a dialog box.
    DWORD previous = 0;
    ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
    HMODULE module = ::LoadLibraryW(path.c_str());
    DWORD error = ::GetLastError();
    ::SetThreadErrorMode(previous, nullptr);
    ::SetLastError(error);
    return module;
}

}  // namespace

void* open_library(const std::string& path, std::string& error) {
    const std::wstring wide = widen(path);
    HMODULE module = load(wide);
    if (module) return reinterpret_cast<void*>(module);
    error = path + ": " + win32_error_text(::GetLastError());
    // A bare file name is also looked for where older drivers put it.
    if (wide.find_first_of(L"\\/:") == std::wstring::npos) {
        if (auto program_files = platform::win32::environment_variable(L"ProgramFiles")) {
            module = load(widen(*program_files) + NVSMI_SUBDIR + wide);
            if (module) error.clear();
        }
    }
    return reinterpret_cast<void*>(module);
}

void* find_symbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle), name));
}

void close_library(void* handle) { ::FreeLibrary(static_cast<HMODULE>(handle)); }

}  // namespace qv::nvml::detail
