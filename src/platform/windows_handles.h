#pragma once
// The part of the Windows Performance Data Helper (PDH) that the agent uses
// to read the system-wide handle count, behind an interface: the Windows
// build talks to pdh.dll; every other build has no PDH support; tests play
// a Windows host with FakePdh.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::platform {

// The counter of all handles held by all processes (English path, passed as
// written).
inline constexpr const char* HANDLE_COUNT_COUNTER = "\\Process(_Total)\\Handle Count";

class PdhApi {
public:
    using Handle = std::uintptr_t;
    using Status = std::uint32_t;  // PDH_STATUS; 0 is success
    static constexpr Status SUCCESS = 0;

    virtual ~PdhApi() = default;
    virtual Status open_query(Handle* query) = 0;                                           // PdhOpenQuery
    virtual Status add_counter(Handle query, const std::string& path, Handle* counter) = 0;  // PdhAddCounter
    virtual Status collect_query_data(Handle query) = 0;                                    // PdhCollectQueryData
    virtual Status get_formatted_long(Handle counter, std::int32_t* value) = 0;  // PdhGetFormattedCounterValue, PDH_FMT_LONG
    virtual Status close_query(Handle query) = 0;                                           // PdhCloseQuery
    // The system's message for a status (may be empty).
    virtual std::string status_message(Status status) = 0;
};

// The PDH of the system the agent runs on; nullptr where the agent has no
// PDH support.
PdhApi* system_pdh();

// Scripted PDH for tests: each step answers with the status set for it and
// every call is recorded by name ("open", "add:<path>", "collect", "format",
// "close").
class FakePdh : public PdhApi {
public:
    Status open_status = SUCCESS;
    Status add_status = SUCCESS;
    Status collect_status = SUCCESS;
    Status format_status = SUCCESS;
    std::int32_t value = 0;
    std::map<Status, std::string> messages;
    std::vector<std::string> calls;
    int open_queries = 0;  // opened and not yet closed

    Status open_query(Handle* query) override;
    Status add_counter(Handle query, const std::string& path, Handle* counter) override;
    Status collect_query_data(Handle query) override;
    Status get_formatted_long(Handle counter, std::int32_t* value) override;
    Status close_query(Handle query) override;
    std::string status_message(Status status) override;
};

}  // namespace qv::platform
