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
    // Letters, digits, hyphen, dot, underscore and tilde pass through; any other byte in the table
    // becomes a percent sign and two upper-case hex digits, so a slash gives %2F while the dots of
    // "../" remain. The string holding a NUL is given its length of 4, because a plain literal
    // would end at that NUL.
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

TEST(UrlAuthority, TheHostIsWhatFollowsTheUserInformation) {
    struct Case {
        const char* url;
        bool valid, has_userinfo;
        const char* userinfo;
        const char* host_port;
    };
    // User information ends at the first @, so "a@b@" before the host gives "a", leaves "b@" in
    // host_port and makes the result invalid. An @ after the slash of the path separates nothing.
    const Case cases[] = {
        {"http://127.0.0.1:8080/nginx_status", true, false, "", "127.0.0.1:8080"},
        {"https://[::1]:2019?x#y", true, false, "", "[::1]:2019"},
        {"localhost", true, false, "", "localhost"},
        {"http://localhost:pw@127.0.0.5:81/", true, true, "localhost:pw", "127.0.0.5:81"},
        {"http://[db.internal]@127.0.0.5", true, true, "[db.internal]", "127.0.0.5"},
        {"tcp://localhost@127.0.0.5:2375", true, true, "localhost", "127.0.0.5:2375"},
        {"http://a@b@127.0.0.5/", false, true, "a", "b@127.0.0.5"},
        {"http://host/path@x", true, false, "", "host"},
    };
    for (const auto& c : cases) {
        const UrlAuthority a = url_authority(c.url);
        EXPECT_EQ(a.valid, c.valid) << c.url;
        EXPECT_EQ(a.has_userinfo, c.has_userinfo) << c.url;
        EXPECT_EQ(a.userinfo, c.userinfo) << c.url;
        EXPECT_EQ(a.host_port, c.host_port) << c.url;
    }
}

}  // namespace
}  // namespace qv::net
