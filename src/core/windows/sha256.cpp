/*
 * Computes SHA-256 through the Windows CNG API: the constructor opens the provider and a hash
 * object, update feeds it in order and digest finishes it. A failed call throws
 * std::runtime_error.
 */
#include "core/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

namespace qv {

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Also runs when the constructor throws halfway, hence the null checks. The hash goes before
    // the provider it came from.
    ~State() {
        if (hash) ::BCryptDestroyHash(hash);
        if (algorithm) ::BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(::BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0)))
        throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    // BCryptHashData takes a ULONG length: large inputs go in pieces.
    while (!bytes.empty()) {
        // Pieces of at most 1 GiB: 2.5 GiB goes as 1, 1 and 0.5.
        const auto piece = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!BCRYPT_SUCCESS(::BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                             piece, 0)))
            throw std::runtime_error("SHA-256 failed");
        bytes.remove_prefix(piece);
    }
}

// Call once, last: the finished hash object accepts no more data.
std::array<unsigned char, Sha256::DIGEST_BYTES> Sha256::digest() {
    std::array<unsigned char, DIGEST_BYTES> out{};
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0)))
        throw std::runtime_error("SHA-256 failed");
    return out;
}

}  // namespace qv
