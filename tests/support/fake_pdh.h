#pragma once
// A Performance Data Helper scripted by the test, to play a Windows host on
// any system: each step answers with the status set for it and every call is
// recorded by name ("open", "add:<path>", "collect", "format", "close").
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/windows_handles.h"

namespace qv::test {

class FakePdh : public platform::PdhApi {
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

}  // namespace qv::test
