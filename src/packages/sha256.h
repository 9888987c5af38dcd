#pragma once
// SHA-256 of a byte stream, by the system's own cryptography (OpenSSL on
// Linux, BCrypt on Windows).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qv::packages::detail {

class Sha256 {
public:
    // Throws std::runtime_error when the system offers no SHA-256.
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything given so far, lower-case hex; the object is
    // spent afterwards.
    std::string hex_digest();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Lower-case hex of `size` bytes.
std::string hex_text(const unsigned char* bytes, std::size_t size);

}  // namespace qv::packages::detail
