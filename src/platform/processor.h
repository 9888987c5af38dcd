#pragma once
// The processor model text, as the system gives it.
#include <string>
#include <string_view>

namespace qv::platform {

// The model text of the host's processor: on Linux the last "model name" of
// {proc_root}/cpuinfo (the value up to a further ':', trimmed); on Windows
// the ProcessorNameString of the registry's first processor, trimmed (e.g.
// "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz"), else the PROCESSOR_IDENTIFIER
// of the environment ("Intel64 Family 6 Model 158 Stepping 10,
// GenuineIntel"; `proc_root` is not used). "-" when the system gives none
// (no cpuinfo, no such line, no such value or variable).
// Throws std::system_error when cpuinfo exists but cannot be read.
std::string processor_model(const std::string& proc_root = "/proc");

namespace detail {
// The model text of a cpuinfo text ("-" when it has no "model name" line).
std::string model_from_cpuinfo(std::string_view cpuinfo);
// The model text of an identifier variable (null or empty: "-").
std::string model_from_identifier(const char* identifier);

// HKEY_LOCAL_MACHINE subkey of the first processor, whose ProcessorNameString
// names the model.
inline constexpr const char* PROCESSOR_KEY = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
}  // namespace detail

}  // namespace qv::platform
