// The handle count of Windows: the total handle counter of the Performance
// Data Helper.
#include "host/windows/files.h"

#include <cstdio>
#include <string>

#include "core/debug.h"

namespace qv {

// Runs the PDH steps in order and stops at the first that fails; the query is closed on every way
// out once it has been opened.
Json handle_count_with(platform::PdhApi* pdh) {
    using platform::PdhApi;
    if (!pdh) return nullptr;
    auto failure = [&](const char* step, PdhApi::Status status) {
        char code[16];
        // The cast gives the hex format the unsigned value it expects; a status of 5 is logged as
        // 0x00000005.
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
        std::string e = std::string(step) + " failed with status " + code;
        std::string text = pdh->status_message(status);
        if (!text.empty()) e += ": " + text;
        log("handle_count: PDH query failed: " + e, LogLevel::debug);
        return Json(nullptr);
    };
    PdhApi::Handle query = 0, counter = 0;
    PdhApi::Status s = pdh->open_query(&query);
    // Returns before the guard below exists, so a query that was not opened is not closed.
    if (s != PdhApi::SUCCESS) return failure("PdhOpenQuery", s);
    // Closes the query at scope exit, also when building a log message or the result throws.
    struct CloseQuery {
        PdhApi* pdh;
        PdhApi::Handle query;
        ~CloseQuery() { pdh->close_query(query); }
    } close_query{pdh, query};
    Json result = nullptr;
    std::int32_t value = 0;
    // The order matters: collecting fills the counters already added to the query, and the value
    // can be formatted only after that.
    if ((s = pdh->add_counter(query, platform::HANDLE_COUNT_COUNTER, &counter)) != PdhApi::SUCCESS)
        result = failure("PdhAddCounter", s);
    else if ((s = pdh->collect_query_data(query)) != PdhApi::SUCCESS)
        result = failure("PdhCollectQueryData", s);
    else if ((s = pdh->get_formatted_long(counter, &value)) != PdhApi::SUCCESS)
        result = failure("PdhGetFormattedCounterValue", s);
    else
        result = static_cast<std::int64_t>(value);
    return result;
}

Json handle_count() { return handle_count_with(platform::system_pdh()); }

}  // namespace qv

// --- descriptors -----------------------------------------------------------------
namespace qv::host {

// Collected by the loop in every cycle, not gated by their capability.
const CollectorDescriptor FILE_HANDLES_COLLECTOR{
    .config_key = "",
    .rows = {{"file_handles_used", "file_handles_used", detail::not_on_this_system},
             {"file_handles_limit", "file_handles_limit", detail::not_on_this_system}},
    .reports = {&detail::FILE_HANDLES},
    .systems = Systems::posix,
};

// Reports the same FILE_HANDLES capability as the collector above; their systems fields put the
// two on different platforms.
const CollectorDescriptor HANDLE_COUNT_COLLECTOR{
    .config_key = "",
    .rows = {{"handle_count", "handle_count", call<handle_count>}},
    .reports = {&detail::FILE_HANDLES},
    .systems = Systems::windows,
};

}  // namespace qv::host
