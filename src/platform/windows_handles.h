#pragma once
// The part of the Windows Performance Data Helper (PDH) that the agent uses
// to read the system-wide handle count, behind an interface: the Windows
// build talks to pdh.dll; every other build has no PDH support.
#include <cstdint>
#include <string>

namespace qv::platform {

// The counter of all handles held by all processes: its English path, passed
// as written (PdhAddEnglishCounter), so that a Windows in another language
// finds it too.
inline constexpr const char* HANDLE_COUNT_COUNTER = "\\Process(_Total)\\Handle Count";

class PdhApi {
public:
    using Handle = std::uintptr_t;
    using Status = std::uint32_t;  // PDH_STATUS; 0 is success
    static constexpr Status SUCCESS = 0;

    virtual ~PdhApi() = default;
    virtual Status open_query(Handle* query) = 0;                                           // PdhOpenQuery
    // PdhAddEnglishCounter: `path` is the English counter path.
    virtual Status add_counter(Handle query, const std::string& path, Handle* counter) = 0;
    virtual Status collect_query_data(Handle query) = 0;                                    // PdhCollectQueryData
    virtual Status get_formatted_long(Handle counter, std::int32_t* value) = 0;  // PdhGetFormattedCounterValue, PDH_FMT_LONG
    virtual Status close_query(Handle query) = 0;                                           // PdhCloseQuery
    // The system's message for a status (may be empty).
    virtual std::string status_message(Status status) = 0;
};

// The PDH of the system the agent runs on; nullptr where the agent has no
// PDH support.
PdhApi* system_pdh();

}  // namespace qv::platform
