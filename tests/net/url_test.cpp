// Values from outside placed in URL paths.
#include <gtest/gtest.h>

#include "net/url.h"

namespace qv::net {
namespace {

TEST(PathSegment, OnlyUnreservedBytesStayAsTheyAre) {
    struct Case {
        std::string_view in;
        const char* out;
    };
    const Case cases[] = {
        {"3f1c9e2a7b", "3f1c9e2a7b"},
        {"node-1.example_A~", "node-1.example_A~"},
        {"../../secrets", "..%2F..%2Fsecrets"},
        {"pve1?x=1#f", "pve1%3Fx%3D1%23f"},
        {"a b%", "a%20b%25"},
        {std::string_view("n\0\n\xff", 4), "n%00%0A%FF"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(path_segment(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv::net
