#pragma once
// Run-time loader for NVIDIA's management library (libnvidia-ml.so.1).
//
// The agent never links against NVML: the library is opened with dlopen and
// the few entry points the agent calls are resolved by name. Hosts without the
// NVIDIA driver simply have no library, which the capability check and the GPU
// collector report instead of failing.
#include <memory>
#include <stdexcept>
#include <string>

#include "core/env.h"

namespace qv::nvml {

// NVML's C types, declared here for the calls we make.
using Return = int;                      // nvmlReturn_t
using Device = struct nvmlDevice_st*;    // nvmlDevice_t

inline constexpr Return SUCCESS = 0;
inline constexpr Return ERROR_UNINITIALIZED = 1;
inline constexpr Return ERROR_INVALID_ARGUMENT = 2;
inline constexpr Return ERROR_NOT_SUPPORTED = 3;
inline constexpr Return ERROR_NO_PERMISSION = 4;
inline constexpr Return ERROR_NOT_FOUND = 6;
inline constexpr Return ERROR_DRIVER_NOT_LOADED = 9;
inline constexpr Return ERROR_LIBRARY_NOT_FOUND = 12;
inline constexpr Return ERROR_FUNCTION_NOT_FOUND = 13;
inline constexpr Return ERROR_GPU_IS_LOST = 15;
inline constexpr Return ERROR_UNKNOWN = 999;

inline constexpr const char* DEFAULT_LIBRARY = is_windows() ? "nvml.dll" : "libnvidia-ml.so.1";

// A failed NVML call, carrying its return code (Library::error_text() words
// it the way NVML does).
class Error : public std::runtime_error {
public:
    explicit Error(Return code) : std::runtime_error("NVML call failed with code " + std::to_string(code)), code_(code) {}
    Return code() const { return code_; }

private:
    Return code_;
};

using InitFn = Return (*)();
using DeviceGetCountFn = Return (*)(unsigned int*);
using ShutdownFn = Return (*)();
using ErrorStringFn = const char* (*)(Return);

// An opened NVML library. The handle is closed when the last reference goes.
class Library {
public:
    // Opens `path` (a file name is searched the way the dynamic loader does)
    // and resolves the required entry points. Never throws: a library that
    // cannot be opened, or lacks a required entry point, gives an object whose
    // loaded() is false and whose load_error() says why.
    static std::shared_ptr<const Library> open(const std::string& path = DEFAULT_LIBRARY);

    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    const std::string& path() const { return path_; }
    const std::string& load_error() const { return load_error_; }

    // Any further entry point, by name (nullptr when absent or not loaded).
    // The versioned name ("nvmlFoo_v2") should be tried before the plain one.
    void* symbol(const char* name) const;

    // The error's message, as NVML words it ("Driver Not Loaded").
    std::string error_string(Return code) const;
    // The error text "NVML_ERROR_NAME: message" used in log lines and reasons.
    std::string error_text(Return code) const;

    // Required entry points; all set when loaded() is true. init and
    // device_get_count prefer NVML's _v2 variants.
    InitFn init = nullptr;
    DeviceGetCountFn device_get_count = nullptr;
    ShutdownFn shutdown = nullptr;
    // Optional: nvmlErrorString (a built-in table answers when absent).
    ErrorStringFn error_string_fn = nullptr;

private:
    Library() = default;
    void* handle_ = nullptr;
    std::string path_;
    std::string load_error_;
};

// ---------------------------------------------------------------------------
// Device queries of the GPU collector.

inline constexpr Return ERROR_INSUFFICIENT_SIZE = 7;
inline constexpr unsigned int TEMPERATURE_GPU = 0;  // nvmlTemperatureSensors_t
inline constexpr unsigned int CLOCK_SM = 1;         // nvmlClockType_t
inline constexpr unsigned int CLOCK_MEM = 2;
inline constexpr unsigned int DEVICE_NAME_BUFFER_SIZE = 96;
// usedGpuMemory when the driver cannot tell (for example under WDDM).
inline constexpr unsigned long long VALUE_NOT_AVAILABLE = ~0ULL;

struct Utilization {  // nvmlUtilization_t
    unsigned int gpu;
    unsigned int memory;
};
struct Memory {  // nvmlMemory_t
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};
struct ProcessInfoV1 {  // nvmlProcessInfo_v1_t (the unversioned queries)
    unsigned int pid;
    unsigned long long usedGpuMemory;
};
struct ProcessInfo {  // nvmlProcessInfo_t (the _v2 and _v3 queries)
    unsigned int pid;
    unsigned long long usedGpuMemory;
    unsigned int gpuInstanceId;
    unsigned int computeInstanceId;
};

using DeviceGetHandleByIndexFn = Return (*)(unsigned int, Device*);
using DeviceGetNameFn = Return (*)(Device, char*, unsigned int);
using DeviceGetUIntFn = Return (*)(Device, unsigned int*);                // fan, power, limit
using DeviceGetUIntOfFn = Return (*)(Device, unsigned int, unsigned int*);  // temperature, clocks
using DeviceGetUtilizationFn = Return (*)(Device, Utilization*);
using DeviceGetMemoryFn = Return (*)(Device, Memory*);
using DeviceGetProcessesFn = Return (*)(Device, unsigned int*, void*);

// The device entry points of an opened library; each is null when the
// library lacks it (a query without its entry point fails like an
// unsupported one).
struct DeviceFunctions {
    explicit DeviceFunctions(const Library& lib);

    DeviceGetHandleByIndexFn get_handle_by_index = nullptr;
    DeviceGetNameFn get_name = nullptr;
    DeviceGetUIntOfFn get_temperature = nullptr;
    DeviceGetUIntFn get_fan_speed = nullptr;
    DeviceGetUIntFn get_power_usage = nullptr;
    DeviceGetUIntFn get_power_management_limit = nullptr;
    DeviceGetUtilizationFn get_utilization_rates = nullptr;
    DeviceGetMemoryFn get_memory_info = nullptr;
    DeviceGetUIntOfFn get_clock_info = nullptr;
    DeviceGetProcessesFn get_compute_running_processes = nullptr;
    DeviceGetProcessesFn get_graphics_running_processes = nullptr;
    // Whether the process queries fill ProcessInfo (true) or ProcessInfoV1.
    bool process_info_versioned = false;
};

namespace detail {
// The system's dynamic loader. open_library() returns null with `error` set
// when the library cannot be opened.
void* open_library(const std::string& path, std::string& error);
void* find_symbol(void* handle, const char* name);
void close_library(void* handle);
}  // namespace detail

// The process's NVML, opened from DEFAULT_LIBRARY on the first call (not
// when the program loads) and kept for the life of the process.
const std::shared_ptr<const Library>& default_library();

// The symbolic name of an NVML return code ("NVML_ERROR_DRIVER_NOT_LOADED").
std::string return_name(Return code);

}  // namespace qv::nvml

namespace qv {
// Whether the process's NVML could be loaded (opens it on the first call).
inline bool has_nvml() { return nvml::default_library()->loaded(); }
}  // namespace qv
