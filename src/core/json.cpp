#include "core/json.h"

namespace qv {

bool is_set(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return false;
    }
}

bool is_set(const Json& object, const std::string& key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && is_set(*it);
}

}  // namespace qv
