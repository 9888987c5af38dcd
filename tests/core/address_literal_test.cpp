// IP address literals as the system reads them: the bytes of the forms the
// agent meets (dotted IPv4, IPv6 with a compressed run or an IPv4 tail) and
// the texts that are no literal of the family asked for.
#include "core/address_literal.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace qv {
namespace {

TEST(AddressLiteral, TheBytesOfEachFamilysLiterals) {
    EXPECT_EQ(parse_ipv4_literal("192.0.2.1"), (std::array<unsigned char, 4>{192, 0, 2, 1}));
    EXPECT_EQ(parse_ipv4_literal("255.255.255.255"), (std::array<unsigned char, 4>{255, 255, 255, 255}));
    EXPECT_EQ(parse_ipv6_literal("::1"),
              (std::array<unsigned char, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(parse_ipv6_literal("2001:db8::ff00:42"),
              (std::array<unsigned char, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0x00, 0, 0x42}));
    EXPECT_EQ(parse_ipv6_literal("::ffff:192.0.2.1"),
              (std::array<unsigned char, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}));
}

TEST(AddressLiteral, NamesOtherFamiliesAndBrokenTextsAreNoLiteral) {
    for (const char* text : {"", "localhost", "192.0.2", "192.0.2.256", "192.0.2.1.5", " 192.0.2.1", "192.0.2.1/24",
                             "::1", "[192.0.2.1]"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_ipv4_literal(text));
    }
    for (const char* text : {"", "localhost", "192.0.2.1", "1::2::3", "2001:db8::g", "[::1]",
                             "1:2:3:4:5:6:7:8:9"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_ipv6_literal(text));
    }
    // The text ends at its length, not at a NUL the caller's buffer holds later.
    EXPECT_FALSE(parse_ipv4_literal(std::string_view("192.0.2.1", 7)));
}

}  // namespace
}  // namespace qv
