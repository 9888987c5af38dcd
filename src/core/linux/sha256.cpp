/*
 * Computes SHA-256 piece by piece in an OpenSSL digest context: the constructor starts it,
 * update() feeds it and digest() finishes it, each throwing std::runtime_error on failure.
 * digest() does not start a new computation, so one object serves one message.
 */
#include "core/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace qv {

struct Sha256::State {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

// Defined here because the unique_ptr can destroy State only where that type is complete.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 failed");
}

std::array<unsigned char, Sha256::DIGEST_BYTES> Sha256::digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->ctx.get(), digest, &length) != 1 || length != DIGEST_BYTES)
        throw std::runtime_error("SHA-256 failed");
    std::array<unsigned char, DIGEST_BYTES> out{};
    std::copy(digest, digest + DIGEST_BYTES, out.begin());
    return out;
}

}  // namespace qv
