// SHA-256 by the system's cryptography (OpenSSL on Linux, BCrypt on Windows):
// the same digests on every system, whole or fed in pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sha256.h"

namespace qv {
namespace {

std::string digest_of(const std::vector<std::string>& pieces) {
    Sha256 sha;
    for (const auto& piece : pieces) sha.update(piece);
    return sha.hex_digest();
}

// The examples of FIPS 180-2, and a message of several blocks split across
// block boundaries at uneven places.
TEST(Sha256, DigestsOfTheStandardExamples) {
    struct Case {
        std::vector<std::string> pieces;
        const char* digest;
    };
    const std::string million(1000000, 'a');
    const Case cases[] = {
        {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {{million}, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {{million.substr(0, 63), million.substr(0, 65), million.substr(0, 999872)},
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(digest_of(c.pieces), c.digest) << c.pieces.size() << " pieces";
}

TEST(Sha256, TheBytesOfTheDigestAreItsHexText) {
    Sha256 sha;
    sha.update("abc");
    const auto bytes = sha.digest();
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(bytes.front(), 0xba);
    EXPECT_EQ(bytes.back(), 0xad);
}

}  // namespace
}  // namespace qv
