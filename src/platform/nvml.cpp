/*
 * Opens NVML at run time, looks up its entry points by name and turns its return codes into text.
 * Library::open() fills a Library through the loader functions of detail, and DeviceFunctions then
 * finds the device queries through Library::symbol(). A failed load is kept as state: the handle
 * stays null and load_error_ holds the reason. Function pointers taken from a Library must not be
 * called after it is destroyed, because its destructor closes the handle. Nothing here calls the
 * init or shutdown entry points; that is left to the callers.
 */
#include "platform/nvml.h"

#include <fmt/format.h>

namespace qv::nvml {
namespace {

struct ReturnInfo {
    Return code;
    const char* name;
    const char* message;
};

// NVML's return codes with the messages nvmlErrorString gives for them; used
// when the library offers no nvmlErrorString of its own.
constexpr ReturnInfo RETURN_CODES[] = {
    {0, "NVML_SUCCESS", "Success"},
    {1, "NVML_ERROR_UNINITIALIZED", "Uninitialized"},
    {2, "NVML_ERROR_INVALID_ARGUMENT", "Invalid Argument"},
    {3, "NVML_ERROR_NOT_SUPPORTED", "Not Supported"},
    {4, "NVML_ERROR_NO_PERMISSION", "Insufficient Permissions"},
    {5, "NVML_ERROR_ALREADY_INITIALIZED", "Already Initialized"},
    {6, "NVML_ERROR_NOT_FOUND", "Not Found"},
    {7, "NVML_ERROR_INSUFFICIENT_SIZE", "Insufficient Size"},
    {8, "NVML_ERROR_INSUFFICIENT_POWER", "Insufficient External Power"},
    {9, "NVML_ERROR_DRIVER_NOT_LOADED", "Driver Not Loaded"},
    {10, "NVML_ERROR_TIMEOUT", "Timeout"},
    {11, "NVML_ERROR_IRQ_ISSUE", "Interrupted IRQ"},
    {12, "NVML_ERROR_LIBRARY_NOT_FOUND", "NVML Shared Library Not Found"},
    {13, "NVML_ERROR_FUNCTION_NOT_FOUND", "Function Not Found"},
    {14, "NVML_ERROR_CORRUPTED_INFOROM", "Corrupted infoROM"},
    {15, "NVML_ERROR_GPU_IS_LOST", "GPU is lost"},
    {16, "NVML_ERROR_RESET_REQUIRED", "GPU requires restart"},
    {17, "NVML_ERROR_OPERATING_SYSTEM", "Operating System Not Supported"},
    {18, "NVML_ERROR_LIB_RM_VERSION_MISMATCH", "RM has detected an NVML/RM version mismatch"},
    {19, "NVML_ERROR_IN_USE", "In use by another client"},
    {20, "NVML_ERROR_MEMORY", "Insufficient Memory"},
    {21, "NVML_ERROR_NO_DATA", "No data"},
    {22, "NVML_ERROR_VGPU_ECC_NOT_SUPPORTED", "vGPU ECC Not Supported"},
    {999, "NVML_ERROR_UNKNOWN", "Unknown Error"},
};

// Null for a code outside the table. A result points into the constant table, so it stays valid
// for the life of the program.
const ReturnInfo* find_return(Return code) {
    for (const auto& info : RETURN_CODES)
        if (info.code == code) return &info;
    return nullptr;
}

}  // namespace

std::string return_name(Return code) {
    if (const auto* info = find_return(code)) return info->name;
    // An unlisted code keeps its number in the name: 23 gives "NVML_ERROR_23".
    return fmt::format("NVML_ERROR_{}", code);
}

std::shared_ptr<const Library> Library::open(const std::string& path) {
    // The constructor is private, so std::make_shared could not reach it. The object is const only
    // for callers; its fields are filled here first.
    std::shared_ptr<Library> lib(new Library());
    lib->path_ = path;
    void* handle = detail::open_library(path, lib->load_error_);
    // handle_ is still null, so loaded() is false and the loader's own error text is kept.
    if (!handle) return lib;
    // The first name found wins, so a versioned name has to stand before its plain form.
    auto resolve = [&](std::initializer_list<const char*> names) -> void* {
        for (const char* n : names)
            if (void* p = detail::find_symbol(handle, n)) return p;
        return nullptr;
    };
    void* init = resolve({"nvmlInit_v2", "nvmlInit"});
    void* count = resolve({"nvmlDeviceGetCount_v2", "nvmlDeviceGetCount"});
    void* shutdown = resolve({"nvmlShutdown"});
    // Just the first gap is reported, in the order init, count, shutdown, and under the plain name
    // even though the _v2 name was tried too.
    const char* missing = !init ? "nvmlInit" : !count ? "nvmlDeviceGetCount" : !shutdown ? "nvmlShutdown" : nullptr;
    if (missing) {
        lib->load_error_ = fmt::format("{}: undefined symbol: {}", path, missing);
        // handle_ has not been set yet, so the destructor would not close this handle.
        detail::close_library(handle);
        return lib;
    }
    // Set only after the three required entry points were found; this is what lets loaded()
    // promise that they are not null.
    lib->handle_ = handle;
    lib->init = reinterpret_cast<InitFn>(init);
    lib->device_get_count = reinterpret_cast<DeviceGetCountFn>(count);
    lib->shutdown = reinterpret_cast<ShutdownFn>(shutdown);
    lib->error_string_fn = reinterpret_cast<ErrorStringFn>(resolve({"nvmlErrorString"}));
    return lib;
}

Library::~Library() {
    if (handle_) detail::close_library(handle_);
}

void* Library::symbol(const char* name) const {
    if (!handle_ || !name) return nullptr;
    return detail::find_symbol(handle_, name);
}

std::string Library::error_string(Return code) const {
    if (error_string_fn) {
        // A null or empty answer from the library falls through to the built-in table.
        if (const char* s = error_string_fn(code); s && *s) return s;
    }
    if (const auto* info = find_return(code)) return info->message;
    return fmt::format("Unknown NVML error {}", code);
}

// The name comes from the table even when the library words the message. Without nvmlErrorString,
// code 9 gives "NVML_ERROR_DRIVER_NOT_LOADED: Driver Not Loaded".
std::string Library::error_text(Return code) const { return return_name(code) + ": " + error_string(code); }

// With a library that is not loaded, symbol() returns null for each name, so all the pointers end
// up null and process_info_versioned is false.
DeviceFunctions::DeviceFunctions(const Library& lib) {
    auto resolve = [&](std::initializer_list<const char*> names) -> void* {
        for (const char* n : names)
            if (void* p = lib.symbol(n)) return p;
        return nullptr;
    };
    get_handle_by_index = reinterpret_cast<DeviceGetHandleByIndexFn>(
        resolve({"nvmlDeviceGetHandleByIndex_v2", "nvmlDeviceGetHandleByIndex"}));
    get_name = reinterpret_cast<DeviceGetNameFn>(resolve({"nvmlDeviceGetName"}));
    get_temperature = reinterpret_cast<DeviceGetUIntOfFn>(resolve({"nvmlDeviceGetTemperature"}));
    get_fan_speed = reinterpret_cast<DeviceGetUIntFn>(resolve({"nvmlDeviceGetFanSpeed"}));
    get_power_usage = reinterpret_cast<DeviceGetUIntFn>(resolve({"nvmlDeviceGetPowerUsage"}));
    get_power_management_limit = reinterpret_cast<DeviceGetUIntFn>(resolve({"nvmlDeviceGetPowerManagementLimit"}));
    get_utilization_rates = reinterpret_cast<DeviceGetUtilizationFn>(resolve({"nvmlDeviceGetUtilizationRates"}));
    get_memory_info = reinterpret_cast<DeviceGetMemoryFn>(resolve({"nvmlDeviceGetMemoryInfo"}));
    get_clock_info = reinterpret_cast<DeviceGetUIntOfFn>(resolve({"nvmlDeviceGetClockInfo"}));
    // Both process queries take the same record layout: the versioned pair
    // when the library has both, else the unversioned pair.
    void* compute = resolve({"nvmlDeviceGetComputeRunningProcesses_v3", "nvmlDeviceGetComputeRunningProcesses_v2"});
    void* graphics = resolve({"nvmlDeviceGetGraphicsRunningProcesses_v3", "nvmlDeviceGetGraphicsRunningProcesses_v2"});
    // One flag describes the records of both queries, so they must not be mixed. A library with
    // the _v3 compute query but only the plain graphics query gives false here, and both pointers
    // are then looked up again by their plain names; either may still be null.
    process_info_versioned = compute && graphics;
    if (!process_info_versioned) {
        compute = resolve({"nvmlDeviceGetComputeRunningProcesses"});
        graphics = resolve({"nvmlDeviceGetGraphicsRunningProcesses"});
    }
    get_compute_running_processes = reinterpret_cast<DeviceGetProcessesFn>(compute);
    get_graphics_running_processes = reinterpret_cast<DeviceGetProcessesFn>(graphics);
}

const std::shared_ptr<const Library>& default_library() {
    // Opened by the first caller (the initialisation of a local static is
    // thread-safe), never while the program loads: hosts without NVIDIA's
    // driver and programs that never ask pay nothing.
    static const std::shared_ptr<const Library> lib = Library::open(DEFAULT_LIBRARY);
    // A failed open is kept as well: later calls get the same unloaded Library and do not try
    // again.
    return lib;
}

}  // namespace qv::nvml
