// JSON from outside: nesting is bounded before anything recursive sees it.
#include <gtest/gtest.h>

#include "core/json.h"

namespace qv {
namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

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
