#include "core/json.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

namespace qv {

namespace detail {

JsonExtent json_extent(std::string_view text, int depth_limit, std::size_t value_limit) {
    JsonExtent extent;
    // The open containers, innermost last: '{' or '['. Never deeper than the
    // limit + 1, where counting stops.
    std::string open;
    int depth = 0;
    bool in_string = false, escaped = false;
    bool expect_key = false;  // the next text is a member's key, not a value
    bool in_word = false;     // inside a number, true, false or null
    auto count_value = [&] { return ++extent.values > value_limit; };
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                in_word = false;
                if (expect_key) {
                    expect_key = false;
                } else if (count_value()) {
                    return extent;
                }
                break;
            case '[':
            case '{':
                in_word = false;
                expect_key = c == '{';
                if (count_value()) return extent;
                if (++depth > extent.depth) {
                    extent.depth = depth;
                    if (depth > depth_limit) return extent;
                }
                open.push_back(c);
                break;
            case ']':
            case '}':
                in_word = expect_key = false;
                if (depth > 0) {
                    --depth;
                    open.pop_back();
                }
                break;
            case ',':
                in_word = false;
                expect_key = !open.empty() && open.back() == '{';
                break;
            case ':':
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                in_word = false;
                break;
            default:
                expect_key = false;
                if (!in_word) {
                    in_word = true;
                    if (count_value()) return extent;
                }
        }
    }
    return extent;
}

}  // namespace detail

int json_depth(std::string_view text, int limit) {
    return std::min(detail::json_extent(text, limit, SIZE_MAX).depth, limit + 1);
}

bool identical(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        const auto& x = a.get_ref<const Json::object_t&>();
        const auto& y = b.get_ref<const Json::object_t&>();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->first != j->first || !identical(i->second, j->second)) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!identical(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

namespace {

// Builds the value from the parser's events. nlohmann's own builder looks
// every key up in the object it fills, and the lookup of its ordered object
// is a linear search: an object of n members took n * n / 2 comparisons.
// Here a key is compared with the members directly only while the object is
// small; past that an index of its keys finds a repeated one.
class Builder {
public:
    Builder(Json& root, int max_depth, std::size_t max_values)
        : root_(root), max_depth_(max_depth), max_values_(max_values) {}

    bool null() { return add(Json(nullptr)) != nullptr; }
    bool boolean(bool v) { return add(Json(v)) != nullptr; }
    bool number_integer(Json::number_integer_t v) { return add(Json(v)) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)) != nullptr; }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return add(Json(v)) != nullptr; }
    bool string(Json::string_t& v) { return add(Json(v)) != nullptr; }
    bool binary(Json::binary_t& v) { return add(Json(std::move(v))) != nullptr; }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& k) {
        Frame& frame = open_.back();
        auto& members = frame.value->get_ref<Json::object_t&>();
        Members& list = members;  // the plain list: appending does no lookup
        if (frame.index) {
            if (auto it = frame.index->find(k); it != frame.index->end()) {
                member_ = &list[it->second].second;
                return true;
            }
        } else {
            for (auto& m : list) {
                if (m.first == k) {
                    member_ = &m.second;
                    return true;
                }
            }
            if (list.size() >= INDEX_FROM) {
                frame.index = std::make_unique<KeyIndex>();
                for (std::size_t i = 0; i < list.size(); ++i) frame.index->emplace(list[i].first, i);
            }
        }
        list.emplace_back(k, nullptr);
        if (frame.index) frame.index->emplace(k, list.size() - 1);
        member_ = &list.back().second;
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        throw e;
    }

private:
    using Members = Json::object_t::Container;
    using KeyIndex = std::unordered_map<std::string, std::size_t>;
    // Objects up to this many members are searched member by member.
    static constexpr std::size_t INDEX_FROM = 16;

    struct Frame {
        Json* value;
        std::unique_ptr<KeyIndex> index;
    };

    // Places a value where the document has it: the root, the next element
    // of the open array or the value of the key just read.
    Json* add(Json&& v) {
        if (++values_ > max_values_) throw JsonTooLarge("more than " + std::to_string(max_values_) + " values");
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *open_.back().value;
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Json::array_t&>();
            elements.push_back(std::move(v));
            return &elements.back();
        }
        *member_ = std::move(v);
        return member_;
    }

    bool open(Json::value_t type) {
        if (static_cast<int>(open_.size()) >= max_depth_)
            throw JsonTooDeep("nested deeper than " + std::to_string(max_depth_) + " levels");
        Json* v = add(Json(type));
        open_.push_back(Frame{v, nullptr});
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    const int max_depth_;
    const std::size_t max_values_;
    std::size_t values_ = 0;
    std::vector<Frame> open_;
    Json* member_ = nullptr;
};

}  // namespace

Json parse_json(std::string_view text, int max_depth, std::size_t max_values) {
    const auto extent = detail::json_extent(text, max_depth, max_values);
    if (extent.depth > max_depth)
        throw JsonTooDeep("nested deeper than " + std::to_string(max_depth) + " levels");
    if (extent.values > max_values) throw JsonTooLarge("more than " + std::to_string(max_values) + " values");
    Json root;
    Builder builder(root, max_depth, max_values);
    Json::sax_parse(text, &builder);
    return root;
}

void release_free_memory() {
    // Only glibc's own allocator has arenas to trim: a sanitizer build
    // replaces it, and glibc's trim would walk arenas that were never set up.
#if defined(__has_feature)  // clang names its sanitizers this way, GCC with macros
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(QV_SANITIZER_ALLOCATOR)
    malloc_trim(0);
#endif
}

namespace {

std::size_t string_size(const std::string& text) {
    std::size_t n = 2;  // the quotes
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 2;
        else if (c < 0x20) n += 6;  // \u00XX
        else n += 1;
    }
    return n;
}

std::size_t decimal_digits(std::uint64_t n) {
    std::size_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

// Adds the size of `value` to `total`; false once `total` passed `limit`.
bool add_size(const Json& value, std::size_t limit, std::size_t& total) {
    switch (value.type()) {
        case Json::value_t::object: {
            total += value.empty() ? 2 : 1 + value.size();  // braces and the commas between members
            for (auto it = value.begin(); it != value.end(); ++it) {
                total += string_size(it.key()) + 1;  // the key and its colon
                if (total > limit || !add_size(it.value(), limit, total)) return false;
            }
            break;
        }
        case Json::value_t::array: {
            total += value.empty() ? 2 : 1 + value.size();
            for (const auto& item : value)
                if (total > limit || !add_size(item, limit, total)) return false;
            break;
        }
        case Json::value_t::string: total += string_size(value.get_ref<const std::string&>()); break;
        case Json::value_t::null: total += 4; break;
        case Json::value_t::boolean: total += value.get<bool>() ? 4 : 5; break;
        case Json::value_t::number_integer: {
            const std::int64_t n = value.get<std::int64_t>();
            // The magnitude as unsigned, so that the smallest value has one too.
            const std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
            total += decimal_digits(magnitude) + (n < 0 ? 1 : 0);
            break;
        }
        case Json::value_t::number_unsigned: total += decimal_digits(value.get<std::uint64_t>()); break;
        case Json::value_t::number_float: {
            // The text dump() writes, without making a string of it.
            const double x = value.get<double>();
            if (!std::isfinite(x)) {
                total += 4;  // null
            } else {
                std::array<char, 64> text{};
                total += static_cast<std::size_t>(nlohmann::detail::to_chars(text.data(), text.data() + text.size(), x) -
                                                  text.data());
            }
            break;
        }
        default: total += value.dump().size(); break;
    }
    return total <= limit;
}

}  // namespace

std::size_t serialized_size(const Json& value, std::size_t limit) {
    std::size_t total = 0;
    if (!add_size(value, limit, total)) return limit + 1;
    return total;
}

}  // namespace qv
