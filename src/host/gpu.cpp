/*
 * Collects one record per NVIDIA GPU inside a single NVML session: initialise, count the devices,
 * query each one, shut down. Device handles are obtained and used within that session and are not
 * kept between collections. Failures are contained at the level where they occur: a failed query
 * gives a null value or is skipped, a failed device is logged and left out, and a failed device
 * count makes the whole result null. A failing shutdown, however, is thrown to the caller.
 */
#include "host/gpu.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/text.h"

namespace qv {
namespace {

// Tests whether a value is present, not what it is, so a fan speed of 0 is reported as 0 and not
// as null.
Json or_null(const std::optional<unsigned int>& v) { return v ? Json(*v) : Json(nullptr); }

// Runs one process query with the record layout `Info`; false when it fails.
template <class Info>
bool query_processes(nvml::DeviceGetProcessesFn query, nvml::Device device, Json& out) {
    // The first call passes no buffer and asks for the count. Success with 0 means there are no
    // processes, while ERROR_INSUFFICIENT_SIZE is the normal answer when there are some. `Info`
    // must be the record layout that the entry point writes, or the array would be read at wrong
    // offsets.
    unsigned int count = 0;
    nvml::Return rc = query(device, &count, nullptr);
    if (rc == nvml::SUCCESS && count == 0) return true;
    if (rc != nvml::SUCCESS && rc != nvml::ERROR_INSUFFICIENT_SIZE) return false;
    // Room for processes that start between the two calls.
    count = std::min(count, host::MAX_GPU_PROCESSES - 8) + 8;
    // A count of 3 gives room for 11 records, and 5000 is cut to 4096. Limiting before adding 8
    // keeps the sum from wrapping. If the room still proves too small, the second call fails and
    // the query counts as failed.
    std::vector<Info> infos(count);
    if (query(device, &count, infos.data()) != nvml::SUCCESS) return false;
    // The second call overwrites count with the number of records written; the limit keeps the
    // loop inside the vector.
    count = std::min<unsigned int>(count, static_cast<unsigned int>(infos.size()));
    for (unsigned int i = 0; i < count; ++i) {
        Json memory = infos[i].usedGpuMemory == nvml::VALUE_NOT_AVAILABLE ? Json(nullptr) : Json(infos[i].usedGpuMemory);
        out.push_back(Json{{"pid", infos[i].pid}, {"memory_used", std::move(memory)}});
    }
    return true;
}

Json device_record(const nvml::DeviceFunctions& fn, unsigned int index) {
    // Without a handle nothing can be queried, so this throws, unlike the optional entry points
    // below, which lead to null values.
    if (!fn.get_handle_by_index) throw std::runtime_error("NVML_ERROR_FUNCTION_NOT_FOUND: Function Not Found");
    nvml::Device device = nullptr;
    if (nvml::Return rc = fn.get_handle_by_index(index, &device); rc != nvml::SUCCESS) throw nvml::Error(rc);

    Json name = nullptr;
    if (fn.get_name) {
        // The buffer is one byte longer than the size given to NVML, so the terminator set below
        // always fits, even when the name fills the whole size.
        char buffer[nvml::DEVICE_NAME_BUFFER_SIZE + 1] = {0};
        if (fn.get_name(device, buffer, nvml::DEVICE_NAME_BUFFER_SIZE) == nvml::SUCCESS) {
            buffer[nvml::DEVICE_NAME_BUFFER_SIZE] = '\0';
            // Invalid bytes are replaced because the JSON library refuses to serialise text that
            // is not UTF-8.
            name = utf8_replace_invalid(buffer);
        }
    }
    // One query supplies both utilization values and one supplies the three memory values, so each
    // group comes from the same moment or is null as a whole.
    auto utilization = host::detail::safe_query<nvml::Utilization>(fn.get_utilization_rates, device);
    auto memory = host::detail::safe_query<nvml::Memory>(fn.get_memory_info, device);

    Json record = Json::object();
    record["index"] = index;
    record["name"] = std::move(name);
    record["temperature"] = or_null(host::detail::safe_query<unsigned int>(fn.get_temperature, device, nvml::TEMPERATURE_GPU));
    record["fan_speed"] = or_null(host::detail::safe_query<unsigned int>(fn.get_fan_speed, device));
    // Stored as NVML gives it, in milliwatts; the memory values below are in bytes.
    record["power_draw"] = or_null(host::detail::safe_query<unsigned int>(fn.get_power_usage, device));
    record["power_limit"] = or_null(host::detail::safe_query<unsigned int>(fn.get_power_management_limit, device));
    record["utilization_gpu"] = utilization ? Json(utilization->gpu) : Json(nullptr);
    record["utilization_memory"] = utilization ? Json(utilization->memory) : Json(nullptr);
    record["memory_used"] = memory ? Json(memory->used) : Json(nullptr);
    record["memory_total"] = memory ? Json(memory->total) : Json(nullptr);
    record["memory_free"] = memory ? Json(memory->free) : Json(nullptr);
    record["clock_sm"] = or_null(host::detail::safe_query<unsigned int>(fn.get_clock_info, device, nvml::CLOCK_SM));
    record["clock_mem"] = or_null(host::detail::safe_query<unsigned int>(fn.get_clock_info, device, nvml::CLOCK_MEM));
    record["processes"] = host::detail::collect_processes(fn, device);
    return record;
}

// The devices' records; throws when the device count cannot be read.
Json collect_devices(const nvml::Library& lib) {
    unsigned int count = 0;
    if (nvml::Return rc = lib.device_get_count(&count); rc != nvml::SUCCESS) throw nvml::Error(rc);
    const nvml::DeviceFunctions fn(lib);
    Json gpus = Json::array();
    for (unsigned int i = 0; i < count; ++i) {
        try {
            gpus.push_back(device_record(fn, i));
        } catch (const nvml::Error& e) {
            // The failed device gets no entry. If GPU 1 of three fails, the array holds the
            // records of 0 and 2, so use the record's `index` and not its position.
            log(fmt::format("gpu: error collecting GPU {}: {}", i, lib.error_text(e.code())), LogLevel::error);
        } catch (const std::exception& e) {
            log(fmt::format("gpu: error collecting GPU {}: {}", i, e.what()), LogLevel::error);
        }
    }
    return gpus;
}

}  // namespace

// The two lists are joined without removing duplicates: a process that appears in both the compute
// and the graphics query is listed twice.
Json host::detail::collect_processes(const nvml::DeviceFunctions& fn, nvml::Device device) {
    Json processes = Json::array();
    for (auto query : {fn.get_compute_running_processes, fn.get_graphics_running_processes}) {
        if (!query) continue;
        // Each query fills an array of its own, so a failure of one leaves the processes already
        // gathered untouched.
        Json found = Json::array();
        bool ok = fn.process_info_versioned ? query_processes<nvml::ProcessInfo>(query, device, found)
                                            : query_processes<nvml::ProcessInfoV1>(query, device, found);
        if (!ok) continue;
        for (auto& p : found) processes.push_back(std::move(p));
    }
    return processes;
}

Json gpu_metrics(const nvml::Library& lib, bool& import_logged) {
    if (!lib.loaded()) {
        // The caller keeps the flag between collections, so a missing library is logged once and
        // not in each cycle.
        if (!import_logged) {
            import_logged = true;
            log("NVML library not available (" + lib.load_error() + "); NVIDIA GPU collection disabled", LogLevel::info);
        }
        return nullptr;
    }
    // A failed initialisation opens no session, so this return skips the shutdown.
    if (lib.init() != nvml::SUCCESS) return nullptr;
    Json result;
    try {
        result = collect_devices(lib);
    } catch (...) {
        result = nullptr;
    }
    if (nvml::Return rc = lib.shutdown(); rc != nvml::SUCCESS)
        throw std::runtime_error("nvmlShutdown failed: " + lib.error_text(rc));
    return result;
}

Json gpu_metrics() {
    static bool import_logged = false;
    return gpu_metrics(*nvml::default_library(), import_logged);
}

}  // namespace qv

// --- descriptor ------------------------------------------------------------------
namespace qv::host {
namespace {
constexpr Capability NVIDIA_GPU{
    .name = "nvidia_gpu",
    .rank = 120,
    .section = BannerSection::sensors,
    .hint = "requires NVIDIA driver",
    .posix = CapabilityCheck::of(CapabilityCheck::Kind::gpu),
    .windows = CapabilityCheck::of(CapabilityCheck::Kind::gpu),
    .package = "the NVIDIA driver (NVML)",
};
}  // namespace

const CollectorDescriptor NVIDIA_GPU_COLLECTOR{
    .config_key = "nvidia_gpu",
    .rows = {{"nvidia_gpu", "nvidia_gpu", call<gpu_metrics>}},
    .gate = &NVIDIA_GPU,
};
}  // namespace qv::host
