/*
 * Thin layer over the dynamic linker that opens a library, finds its symbols and closes it.
 */
#include "platform/nvml.h"

#include <dlfcn.h>

namespace qv::nvml::detail {

void* open_library(const std::string& path, std::string& error) {
    ::dlerror();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror() clears its message when read, so the result is kept.
        const char* e = ::dlerror();
        error = e ? std::string(e) : std::string("cannot open library");
    }
    return handle;
}

void* find_symbol(void* handle, const char* name) { return ::dlsym(handle, name); }

void close_library(void* handle) { ::dlclose(handle); }

}  // namespace qv::nvml::detail
