#pragma once
// NVIDIA GPUs through NVML, loaded at run time. NVML is initialised at the
// start of each collection and shut down at its end.
#include "core/collector.h"
#include <optional>

#include "core/json.h"
#include "platform/nvml.h"

namespace qv {

namespace host {
// Most processes taken from one process query of one device.
inline constexpr unsigned int MAX_GPU_PROCESSES = 4096;
}  // namespace host

namespace host::detail {

// One NVML query whose last argument receives the result: the result, or
// nullopt when the query fails for any reason (a null entry point too).
template <class T, class Query, class... Args>
std::optional<T> safe_query(Query query, Args... args) {
    if (!query) return std::nullopt;
    T value{};
    if (query(args..., &value) != nvml::SUCCESS) return std::nullopt;
    return value;
}

// The device's compute processes, then its graphics processes: objects of
// `pid` and `memory_used` (null when NVML cannot tell). A failing query is
// skipped.
Json collect_processes(const nvml::DeviceFunctions& fn, nvml::Device device);

}  // namespace host::detail

// The `nvidia_gpu` value: an array of GPU records in index order, or null
// when NVML is missing or cannot be initialised.
Json gpu_metrics();
// The same over a given library; `import_logged` remembers that the line
// about a missing library was written.
Json gpu_metrics(const nvml::Library& lib, bool& import_logged);

namespace host {
extern const CollectorDescriptor NVIDIA_GPU_COLLECTOR;
}  // namespace host

}  // namespace qv
