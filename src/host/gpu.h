#pragma once
// NVIDIA GPUs through NVML, loaded at run time. NVML is initialised at the
// start of each collection and shut down at its end.
#include <optional>

#include "core/json.h"
#include "platform/nvml.h"

namespace qv {

// Most processes taken from one process query of one device.
inline constexpr unsigned int MAX_GPU_PROCESSES = 4096;

// One NVML query whose last argument receives the result: the result, or
// nullopt when the query fails for any reason (a null entry point too).
template <class T, class Query, class... Args>
std::optional<T> _safe(Query query, Args... args) {
    if (!query) return std::nullopt;
    T value{};
    if (query(args..., &value) != nvml::SUCCESS) return std::nullopt;
    return value;
}

// The device's compute processes, then its graphics processes: objects of
// `pid` and `memory_used` (null when NVML cannot tell). A failing query is
// skipped.
Json _collect_processes(const nvml::DeviceFunctions& fn, nvml::Device device);

// The `nvidia_gpu` value: an array of GPU records in index order, or null
// when NVML is missing or cannot be initialised.
Json gpu_metrics();
// The same over a given library; `import_logged` remembers that the line
// about a missing library was written.
Json gpu_metrics(const nvml::Library& lib, bool& import_logged);

}  // namespace qv
