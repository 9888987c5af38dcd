#pragma once
// The flat list the libvirt collector returns: records {name, value, labels}
// in the order they are taken.
#include <string>

#include "core/json.h"

namespace qv::virt {

class MetricRecords {
public:
    // Appends one record; a failure is logged ("Error appending metric NAME:
    // ...") and the record left out.
    void append(const char* name, const Json& value, const Json& labels);

    // The records so far, leaving the list empty.
    Json take();

private:
    Json records_ = Json::array();
};

// `labels` with one more label.
Json with_label(Json labels, const char* key, const std::string& value);

}  // namespace qv::virt
