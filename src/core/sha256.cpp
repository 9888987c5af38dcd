/*
 * Writes each digest byte as two hex digits, high half first, so 0x0a becomes "0a".
 */
#include "core/sha256.h"

namespace qv {

std::string Sha256::hex_digest() {
    static constexpr char HEX[] = "0123456789abcdef";
    const auto bytes = digest();
    std::string out;
    out.reserve(2 * bytes.size());
    for (unsigned char b : bytes) {
        out += HEX[b >> 4];
        out += HEX[b & 0xf];
    }
    return out;
}

}  // namespace qv
