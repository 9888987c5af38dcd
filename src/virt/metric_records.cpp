/*
 * Gathers metric records in a JSON array until take() hands that array over and starts a new one.
 */
#include "virt/metric_records.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/debug.h"

namespace qv::virt {

void MetricRecords::append(const char* name, const Json& value, const Json& labels) {
    try {
        Json record = Json::object();
        record["name"] = name;
        record["value"] = value;
        record["labels"] = labels;
        records_.push_back(std::move(record));
    } catch (const std::exception& e) {
        log(fmt::format("Error appending metric {}: {}", name, e.what()), LogLevel::error);
    }
}

Json MetricRecords::take() {
    Json out = std::move(records_);
    // The moved-from list is replaced by a fresh array, so a take() with nothing appended since
    // returns an empty list, not null.
    records_ = Json::array();
    return out;
}

Json with_label(Json labels, const char* key, const std::string& value) {
    labels[key] = value;
    return labels;
}

}  // namespace qv::virt
