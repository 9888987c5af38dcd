#pragma once
// SHA-256 of a byte stream, by the system's own cryptography (OpenSSL on
// Linux, BCrypt on Windows).
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

class Sha256 {
public:
    static constexpr std::size_t DIGEST_BYTES = 32;

    // Throws std::runtime_error when the system offers no SHA-256.
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Throws std::runtime_error when the system fails to hash.
    void update(std::string_view bytes);
    // The digest of everything given so far; the object is spent afterwards.
    std::array<unsigned char, DIGEST_BYTES> digest();
    // digest() in lower-case hex.
    std::string hex_digest();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qv
