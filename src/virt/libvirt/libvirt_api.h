#pragma once
// libvirt, loaded when the QEMU collector first needs it. The agent is built
// against libvirt's headers but does not link the library: libvirt and the
// libraries only it brings (TLS, Kerberos, XML, ICU, GLib, ...) would cost
// every agent their relocated pages, VMs or not. The functions the collector
// calls are looked up once into a table of pointers.
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <memory>
#include <string>

namespace qv::virt {

// The library loaded by libvirt_api().
inline constexpr const char* LIBVIRT_SONAME = "libvirt.so.0";

// The libvirt functions the collector calls, named after them without the
// "vir" prefix (virDomainGetCPUStats: domain_get_cpu_stats).
struct LibvirtApi {
    decltype(&virConnectOpenReadOnly) connect_open_read_only = nullptr;
    decltype(&virConnectClose) connect_close = nullptr;
    decltype(&virConnectGetType) connect_get_type = nullptr;
    decltype(&virConnectGetVersion) connect_get_version = nullptr;
    decltype(&virConnectGetURI) connect_get_uri = nullptr;
    decltype(&virConnectListAllDomains) connect_list_all_domains = nullptr;
    decltype(&virGetVersion) get_version = nullptr;
    decltype(&virGetLastError) get_last_error = nullptr;
    decltype(&virGetLastErrorMessage) get_last_error_message = nullptr;
    decltype(&virSetErrorFunc) set_error_func = nullptr;
    decltype(&virNodeGetInfo) node_get_info = nullptr;
    decltype(&virDomainFree) domain_free = nullptr;
    decltype(&virDomainGetState) domain_get_state = nullptr;
    decltype(&virDomainGetUUIDString) domain_get_uuid_string = nullptr;
    decltype(&virDomainGetName) domain_get_name = nullptr;
    decltype(&virDomainGetXMLDesc) domain_get_xml_desc = nullptr;
    decltype(&virDomainGetInfo) domain_get_info = nullptr;
    decltype(&virDomainGetMaxVcpus) domain_get_max_vcpus = nullptr;
    decltype(&virDomainGetVcpus) domain_get_vcpus = nullptr;
    decltype(&virDomainGetCPUStats) domain_get_cpu_stats = nullptr;
    decltype(&virDomainMemoryStats) domain_memory_stats = nullptr;
    decltype(&virDomainBlockStats) domain_block_stats = nullptr;
    decltype(&virDomainBlockStatsFlags) domain_block_stats_flags = nullptr;
    decltype(&virDomainInterfaceStats) domain_interface_stats = nullptr;
    decltype(&virTypedParamsClear) typed_params_clear = nullptr;
    decltype(&virTypedParamsGetLLong) typed_params_get_llong = nullptr;
    decltype(&virTypedParamsGetULLong) typed_params_get_ullong = nullptr;
};

// The table of the loaded library, or null when it cannot be loaded (not
// installed, or a function missing). The first call loads it (after one
// debug line "libvirt could not be loaded: ..." when that fails); every call
// gives the same answer, from any thread. The library stays loaded.
const LibvirtApi* libvirt_api();

// The table of libvirt_api(), for code that runs only once it was given.
const LibvirtApi& libvirt();

namespace detail {

struct LoadedLibvirt {
    std::unique_ptr<const LibvirtApi> api;  // null when not loaded
    std::string error;                       // why not (dlerror's text)
};

// Opens `soname` (RTLD_NOW | RTLD_LOCAL) and looks up every function of
// LibvirtApi; a library that lacks one is closed again.
LoadedLibvirt load_libvirt(const char* soname);

// load_libvirt(), after the debug line "libvirt could not be loaded: WHY"
// (WHY escaped by log_safe) when it fails: the first call of libvirt_api().
LoadedLibvirt load_libvirt_or_log(const char* soname);

// set_libvirt_soname(), the library the first call of libvirt_api() loads
// instead of LIBVIRT_SONAME: virt/qemu.h.

}  // namespace detail

}  // namespace qv::virt

