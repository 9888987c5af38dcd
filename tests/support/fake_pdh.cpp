/*
 * Plays back a counter query from the fixture's public members. Each step logs its call first and
 * then consults its scripted status, so a refused step still appears in the log but leaves the
 * caller's output unwritten.
 */
#include "support/fake_pdh.h"

namespace qv::test {

FakePdh::Status FakePdh::open_query(Handle* query) {
    calls.push_back("open");
    if (open_status != SUCCESS) return open_status;
    // Counted only after a successful open, so a refused one needs no close; an extra close takes
    // the count to -1.
    ++open_queries;
    *query = 0x51;
    return SUCCESS;
}

FakePdh::Status FakePdh::add_counter(Handle, const std::string& path, Handle* counter) {
    calls.push_back("add:" + path);
    if (add_status != SUCCESS) return add_status;
    *counter = 0xC0;
    return SUCCESS;
}

FakePdh::Status FakePdh::collect_query_data(Handle) {
    calls.push_back("collect");
    return collect_status;
}

FakePdh::Status FakePdh::get_formatted_long(Handle, std::int32_t* out) {
    calls.push_back("format");
    if (format_status != SUCCESS) return format_status;
    *out = value;
    return SUCCESS;
}

FakePdh::Status FakePdh::close_query(Handle) {
    calls.push_back("close");
    --open_queries;
    return SUCCESS;
}

std::string FakePdh::status_message(Status status) {
    auto it = messages.find(status);
    return it == messages.end() ? std::string() : it->second;
}

}  // namespace qv::test
