/*
 * Computes SHA-256 with OpenSSL's EVP functions: the constructor starts the digest, update() feeds
 * it piece by piece, and hex_digest() ends it and gives the text.
 */
#include "packages/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qv::packages::detail {

struct Sha256::State {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()); }

std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalising ends the context, so hex_digest() is called once, after the last update().
    if (EVP_DigestFinal_ex(state_->ctx.get(), digest, &length) != 1) throw std::runtime_error("SHA-256 failed");
    return hex_text(digest, length);
}

}  // namespace qv::packages::detail
