#pragma once
// Run-time loader for NVIDIA's management library (libnvidia-ml.so.1).
//
// The agent never links against NVML: the library is opened with dlopen and
// the few entry points the agent calls are resolved by name. Hosts without the
// NVIDIA driver simply have no library, which the capability check and the GPU
// collector report instead of failing.
#include <memory>
#include <string>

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

inline constexpr const char* DEFAULT_LIBRARY = "libnvidia-ml.so.1";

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
