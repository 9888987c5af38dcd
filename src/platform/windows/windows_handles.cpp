/*
 * Passes each PdhApi call on to PDH and turns its handle types into plain integers and back, so
 * that callers need no Windows headers. A reading goes through open_query, add_counter,
 * collect_query_data and get_formatted_long, then close_query, which also frees the query's
 * counters. The object keeps no state: the caller holds the handles, and PDH failures come back as
 * statuses.
 */
#include "platform/windows_handles.h"

#include <windows.h>
#include <pdh.h>

#include "platform/windows/win32_text.h"

namespace qv::platform {
namespace {

class Win32Pdh final : public PdhApi {
public:
    Status open_query(Handle* query) override {
        PDH_HQUERY q = nullptr;
        PDH_STATUS s = ::PdhOpenQueryW(nullptr, 0, &q);
        *query = reinterpret_cast<Handle>(q);
        return static_cast<Status>(s);
    }
    Status add_counter(Handle query, const std::string& path, Handle* counter) override {
        PDH_HCOUNTER c = nullptr;
        PDH_STATUS s = ::PdhAddEnglishCounterW(reinterpret_cast<PDH_HQUERY>(query), widen(path).c_str(), 0, &c);
        *counter = reinterpret_cast<Handle>(c);
        return static_cast<Status>(s);
    }
    Status collect_query_data(Handle query) override {
        return static_cast<Status>(::PdhCollectQueryData(reinterpret_cast<PDH_HQUERY>(query)));
    }
    Status get_formatted_long(Handle counter, std::int32_t* value) override {
        PDH_FMT_COUNTERVALUE v{};
        PDH_STATUS s =
            ::PdhGetFormattedCounterValue(reinterpret_cast<PDH_HCOUNTER>(counter), PDH_FMT_LONG, nullptr, &v);
        // Written on success only: after a failure the caller's number keeps what it held, so the
        // status must be checked first.
        if (s == ERROR_SUCCESS) *value = static_cast<std::int32_t>(v.longValue);
        return static_cast<Status>(s);
    }
    Status close_query(Handle query) override {
        return static_cast<Status>(::PdhCloseQuery(reinterpret_cast<PDH_HQUERY>(query)));
    }
    // PDH's statuses are messages of pdh.dll; the others are the system's.
    std::string status_message(Status status) override {
        return win32::system_message(static_cast<DWORD>(status), ::GetModuleHandleW(L"pdh.dll"));
    }
};

}  // namespace

PdhApi* system_pdh() {
    static Win32Pdh pdh;
    return &pdh;
}

}  // namespace qv::platform
