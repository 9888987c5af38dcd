#include "platform/nvml.h"

#include <windows.h>

namespace qv::nvml::detail {

void* open_library(const std::string& path, std::string& error) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) error = path + ": cannot open library (error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void*>(module);
}

void* find_symbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void close_library(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }

}  // namespace qv::nvml::detail
