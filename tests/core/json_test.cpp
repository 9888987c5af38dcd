// JSON from outside: nesting and the number of values are bounded before
// anything is built, and the value built is the one nlohmann's own parser
// gives, member order included.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "core/json.h"

namespace qv {
namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// "[{},{},...]": n + 1 values in 3 * n + 1 bytes, the cheapest shape there is.
std::string empty_objects(std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",{}" : "{}";
    return text + "]";
}

// {"k0":0,"k1":1,...}: one object of n members.
std::string many_members(std::size_t n) {
    std::string text = "{";
    for (std::size_t i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return text + "}";
}

TEST(ParseJson, NestingBeyondTheLimitIsRefusedWithoutRecursing) {
    struct Case {
        std::string text;
        int depth;
    };
    const Case cases[] = {
        {"1", 0},
        {"{}", 1},
        {R"({"a": [1, {"b": []}]})", 4},
        {R"({"s": "[[[[{{{{", "t": "\"[["})", 1},  // brackets inside texts do not count
        {nested(MAX_JSON_DEPTH), MAX_JSON_DEPTH},
        {nested(MAX_JSON_DEPTH + 1), MAX_JSON_DEPTH + 1},
        {nested(100000), MAX_JSON_DEPTH + 1},  // counting stops past the limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(json_depth(c.text), c.depth);
        if (c.depth <= MAX_JSON_DEPTH) {
            EXPECT_EQ(parse_json(c.text), Json::parse(c.text));
        } else {
            EXPECT_THROW(parse_json(c.text), JsonTooDeep);
        }
    }
    EXPECT_THROW(parse_json("[1, "), Json::parse_error);
    EXPECT_THROW(parse_json(nested(3), 2), JsonTooDeep);
}

TEST(ParseJson, ValuesAreCountedExactlyWithoutBuildingAnything) {
    struct Case {
        const char* text;
        std::size_t values;
        int depth;
    };
    const Case cases[] = {
        {"1", 1, 0},
        {" -12.5e3 ", 1, 0},
        {R"("a")", 1, 0},
        {"[]", 1, 1},
        {R"([true,false,null,-1.5e3,"x"])", 6, 1},
        {R"({"a": "b", "c": {"d": [1, 2]}})", 6, 3},  // keys are not values
        {R"({"[{,": "}],\"{", "x":"a\\"})", 3, 1},    // nor brackets, commas and quotes in texts
        {"[\n\t{ }\r, [ ] ]", 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto extent = detail::json_extent(c.text, MAX_JSON_DEPTH, MAX_JSON_VALUES);
        EXPECT_EQ(extent.values, c.values);
        EXPECT_EQ(extent.depth, c.depth);
        EXPECT_EQ(parse_json(c.text, MAX_JSON_DEPTH, c.values), Json::parse(c.text));
        EXPECT_THROW(parse_json(c.text, MAX_JSON_DEPTH, c.values - 1), JsonTooLarge);
    }
    // Counting stops past the limit instead of running through the text.
    EXPECT_EQ(detail::json_extent(empty_objects(1000), MAX_JSON_DEPTH, 10).values, 11u);
}

TEST(ParseJson, DocumentsBeyondTheValueBoundAreRefusedWhateverTheirShape) {
    // 800,000 empty objects fit in 2.3 MiB; built, they took about 60 MiB.
    EXPECT_THROW(parse_json(empty_objects(800000)), JsonTooLarge);
    EXPECT_THROW(parse_json(empty_objects(MAX_JSON_VALUES)), JsonTooLarge);  // one value over
    EXPECT_THROW(parse_json(many_members(MAX_JSON_VALUES)), JsonTooLarge);
    std::string numbers = "[0";
    for (std::size_t i = 1; i < MAX_JSON_VALUES; ++i) numbers += ",0";
    EXPECT_THROW(parse_json(numbers + "]"), JsonTooLarge);
    // Refused before anything else is looked at.
    EXPECT_THROW(parse_json(empty_objects(800000) + " not JSON"), JsonTooLarge);
    EXPECT_THROW(parse_json(nested(MAX_JSON_DEPTH + 1) + empty_objects(800000)), JsonTooDeep);
    // The bound is a parameter: a caller may allow more, or less.
    EXPECT_EQ(parse_json(empty_objects(800000), MAX_JSON_DEPTH, 800001).size(), 800000u);
    EXPECT_THROW(parse_json(R"({"a": [1, 2]})", MAX_JSON_DEPTH, 3), JsonTooLarge);
}

TEST(ParseJson, DocumentsJustUnderTheBoundParseInOrder) {
    // MAX_JSON_VALUES values each: the whole array, and one object of many
    // members (nlohmann's builder looked each key up member by member).
    Json objects = parse_json(empty_objects(MAX_JSON_VALUES - 1));
    ASSERT_EQ(objects.size(), MAX_JSON_VALUES - 1);
    EXPECT_TRUE(objects.back().is_object());
    EXPECT_TRUE(objects.back().empty());

    Json members = parse_json(many_members(MAX_JSON_VALUES - 1));
    ASSERT_EQ(members.size(), MAX_JSON_VALUES - 1);
    std::size_t i = 0;
    for (auto it = members.begin(); it != members.end(); ++it, ++i) {
        if (it.key() != "k" + std::to_string(i) || *it != i) {
            ADD_FAILURE() << "member " << i << " is " << it.key();
            break;
        }
    }
}

TEST(ParseJson, BuildsWhatNlohmannBuilds) {
    std::string big = many_members(40);
    big.pop_back();
    big += R"(,"k3":"again","k39":{"x":[1]},"new":true,"k0":[]})";  // repeated keys past the first 16 members
    const std::string cases[] = {
        R"({"b": 1, "a": 2, "c": {"z": null, "y": [true, false]}})",
        R"({"a": 1, "b": 2, "a": 3})",           // first place, last value
        R"({"a": {"x": 1}, "b": 2, "a": [4]})",  // a repeated key's container replaced whole
        R"({"a": [1, {"k": 2}], "a": {"k": {"k": 3}}, "c": 0})",
        big,
        R"(["\u00e9\ud83d\ude00", "tab\there", "q\"\\/"])",
        "[18446744073709551615, -9223372036854775808, 9223372036854775807, 1.5, -0.0, 1e308, 0]",
        R"([[], {}, [[]], [{}], {"": {}}])",
        " \n 42 \t",
        "null",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        Json ours = parse_json(text);
        Json theirs = Json::parse(text);
        EXPECT_TRUE(identical(ours, theirs));
        EXPECT_EQ(ours.dump(), theirs.dump());
    }
}

TEST(ParseJson, TextThatIsNotJsonThrowsWhatNlohmannThrows) {
    const std::string cases[] = {
        "",        " ",         "[1, ",        "[1,]",      R"({"a"})", R"({"a":})", "{1: 2}",
        "[1] x",   "01",        "tru",         "\"open",    R"(["\x"])", "\"\x01\"", "1e999",
        "-1e999",  R"({"a":1,})", "]",         "}{",        std::string("[1\0]", 4),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        std::string ours, theirs;
        try {
            Json parsed = parse_json(text);
        } catch (const Json::exception& e) {
            ours = std::string(typeid(e).name()) + ": " + e.what();
        }
        try {
            Json parsed = Json::parse(text);
        } catch (const Json::exception& e) {
            theirs = std::string(typeid(e).name()) + ": " + e.what();
        }
        EXPECT_FALSE(theirs.empty());
        EXPECT_EQ(ours, theirs);
    }
}

TEST(Identical, TypeAndOrderCountWhereEqualityIgnoresThem) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {R"({"a": 1, "b": [true, null, "x", 2.5]})", R"({"a": 1, "b": [true, null, "x", 2.5]})", true},
        {R"({"interval": 5})", R"({"interval": 5.0})", false},
        {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", false},
        {R"([1, [2, [3]]])", R"([1, [2, [3.0]]])", false},
        {R"([1, 2])", R"([1, 2, 3])", false},
        {R"({"a": {}})", R"({"a": []})", false},
        {R"({"a": {"x": "y"}})", R"({"a": {"x": "z"}})", false},
        {"-1", "-1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(identical(Json::parse(c.a), Json::parse(c.b)), c.same);
        EXPECT_EQ(identical(Json::parse(c.b), Json::parse(c.a)), c.same);
    }
}

}  // namespace
}  // namespace qv
