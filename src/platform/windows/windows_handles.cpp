#include "platform/windows_handles.h"

#include <windows.h>
#include <pdh.h>
#include <pdhmsg.h>

namespace qv::platform {

namespace {

class WindowsPdh : public PdhApi {
public:
    Status open_query(Handle* query) override {
        PDH_HQUERY q = nullptr;
        PDH_STATUS s = PdhOpenQueryA(nullptr, 0, &q);
        *query = reinterpret_cast<Handle>(q);
        return static_cast<Status>(s);
    }
    Status add_counter(Handle query, const std::string& path, Handle* counter) override {
        PDH_HCOUNTER c = nullptr;
        PDH_STATUS s = PdhAddCounterA(reinterpret_cast<PDH_HQUERY>(query), path.c_str(), 0, &c);
        *counter = reinterpret_cast<Handle>(c);
        return static_cast<Status>(s);
    }
    Status collect_query_data(Handle query) override {
        return static_cast<Status>(PdhCollectQueryData(reinterpret_cast<PDH_HQUERY>(query)));
    }
    Status get_formatted_long(Handle counter, std::int32_t* value) override {
        PDH_FMT_COUNTERVALUE v{};
        PDH_STATUS s = PdhGetFormattedCounterValue(reinterpret_cast<PDH_HCOUNTER>(counter), PDH_FMT_LONG, nullptr, &v);
        if (s == ERROR_SUCCESS) *value = static_cast<std::int32_t>(v.longValue);
        return static_cast<Status>(s);
    }
    Status close_query(Handle query) override {
        return static_cast<Status>(PdhCloseQuery(reinterpret_cast<PDH_HQUERY>(query)));
    }
    std::string status_message(Status status) override {
        char buf[512] = {0};
        DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleA("pdh.dll"), status, 0, buf, sizeof buf, nullptr);
        std::string text(buf, n);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        return text;
    }
};

}  // namespace

PdhApi* system_pdh() {
    static WindowsPdh pdh;
    return &pdh;
}

}  // namespace qv::platform
