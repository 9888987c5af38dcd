/*
 * Loads libvirt at run time and fills a table of function pointers, so the program can start
 * without the library. The first libvirt_api() call loads it through detail::load_libvirt_or_log()
 * and keeps the outcome, good or bad, for the life of the process. libvirt() then gives the same
 * table by reference and relies on that load having succeeded.
 */
#include "virt/libvirt/libvirt_api.h"

#include <dlfcn.h>

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "core/debug.h"
#include "virt/libvirt_connection.h"
#include "virt/qemu.h"

namespace qv::virt {

namespace {

// Read once, by the first libvirt_api() call. Atomic because that call may come from a different
// thread than the one that sets it.
std::atomic<const char*> g_soname{LIBVIRT_SONAME};

std::string dl_error_text() {
    const char* text = ::dlerror();
    return text ? text : "unknown dynamic loader error";
}

// Looks up `name` into `slot`; false (with dlerror's text) when missing.
template <class Function>
bool resolve(void* handle, const char* name, Function& slot, std::string& error) {
    ::dlerror();
    // The dlerror() call above discards any older message, so the text read on failure belongs to
    // this lookup.
    void* address = ::dlsym(handle, name);
    if (!address) {
        error = dl_error_text();
        return false;
    }
    // The pointer type is deduced from the slot, so the member's declared type decides how the
    // function will be called.
    slot = reinterpret_cast<Function>(address);
    return true;
}

// Every function is required: the chain stops at the first missing one, and error keeps the
// loader's text for it.
bool resolve_all(void* handle, LibvirtApi& api, std::string& error) {
    return resolve(handle, "virConnectOpenReadOnly", api.connect_open_read_only, error) &&
           resolve(handle, "virConnectClose", api.connect_close, error) &&
           resolve(handle, "virConnectGetType", api.connect_get_type, error) &&
           resolve(handle, "virConnectGetVersion", api.connect_get_version, error) &&
           resolve(handle, "virConnectGetURI", api.connect_get_uri, error) &&
           resolve(handle, "virConnectListAllDomains", api.connect_list_all_domains, error) &&
           resolve(handle, "virGetVersion", api.get_version, error) &&
           resolve(handle, "virGetLastError", api.get_last_error, error) &&
           resolve(handle, "virGetLastErrorMessage", api.get_last_error_message, error) &&
           resolve(handle, "virSetErrorFunc", api.set_error_func, error) &&
           resolve(handle, "virNodeGetInfo", api.node_get_info, error) &&
           resolve(handle, "virDomainFree", api.domain_free, error) &&
           resolve(handle, "virDomainGetState", api.domain_get_state, error) &&
           resolve(handle, "virDomainGetUUIDString", api.domain_get_uuid_string, error) &&
           resolve(handle, "virDomainGetName", api.domain_get_name, error) &&
           resolve(handle, "virDomainGetXMLDesc", api.domain_get_xml_desc, error) &&
           resolve(handle, "virDomainGetInfo", api.domain_get_info, error) &&
           resolve(handle, "virDomainGetMaxVcpus", api.domain_get_max_vcpus, error) &&
           resolve(handle, "virDomainGetVcpus", api.domain_get_vcpus, error) &&
           resolve(handle, "virDomainGetCPUStats", api.domain_get_cpu_stats, error) &&
           resolve(handle, "virDomainMemoryStats", api.domain_memory_stats, error) &&
           resolve(handle, "virDomainBlockStats", api.domain_block_stats, error) &&
           resolve(handle, "virDomainBlockStatsFlags", api.domain_block_stats_flags, error) &&
           resolve(handle, "virDomainInterfaceStats", api.domain_interface_stats, error) &&
           resolve(handle, "virTypedParamsClear", api.typed_params_clear, error) &&
           resolve(handle, "virTypedParamsGetLLong", api.typed_params_get_llong, error) &&
           resolve(handle, "virTypedParamsGetULLong", api.typed_params_get_ullong, error);
}

}  // namespace

detail::LoadedLibvirt detail::load_libvirt(const char* soname) {
    LoadedLibvirt out;
    // dlerror() is per thread: the text read below is this thread's.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        out.error = dl_error_text();
        return out;
    }
    auto api = std::make_unique<LibvirtApi>();
    if (!resolve_all(handle, *api, out.error)) {
        ::dlclose(handle);
        // The library has been closed, so the partly filled table is dropped and out.api stays
        // null.
        return out;
    }
    // The handle is not kept and the library is not closed after success, which keeps the
    // addresses in the table valid.
    out.api = std::move(api);
    return out;
}

// Has an effect only before the first libvirt_api() call. The pointer is stored, not the text, so
// the string must still exist when that call loads the library.
void detail::set_libvirt_soname(const char* soname) { g_soname.store(soname); }

detail::LoadedLibvirt detail::load_libvirt_or_log(const char* soname) {
    LoadedLibvirt loaded = load_libvirt(soname);
    // A null api is how a failed load shows. Called from the static's initialisation, this logs
    // the failure once, not at every libvirt_api() call.
    if (!loaded.api)
        log(fmt::format("libvirt could not be loaded: {}", log_safe(loaded.error, LIBVIRT_LOGGED_BYTES)),
            LogLevel::debug);
    return loaded;
}

const LibvirtApi* libvirt_api() {
    // Loaded by the first caller; the others wait for it (a static's
    // initialisation runs once).
    static const detail::LoadedLibvirt loaded = detail::load_libvirt_or_log(g_soname.load());
    // Null after a failed load, and for every later call too, since the load is not tried again.
    return loaded.api.get();
}

// Dereferences without a check, so a caller must first have seen libvirt_api() return non-null.
const LibvirtApi& libvirt() { return *libvirt_api(); }

}  // namespace qv::virt

