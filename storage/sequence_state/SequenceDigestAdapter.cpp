/*
 * Computes one SHA-256 digest over several byte views without first copying them into a single
 * buffer.
 */
#include "storage/sequence_state/SequenceDigestAdapter.hpp"

#include <openssl/evp.h>

#include <memory>

namespace corvane::sequence_digest {

std::array<std::uint8_t, 32> sha256(std::initializer_list<SequenceByteView> parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    // The parts run together without separators, so "ab" then "c" hashes like "a" then "bc".
    for (const auto& part : parts) EVP_DigestUpdate(context.get(), part.data(), part.size());
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    return digest;
}

} // namespace corvane::sequence_digest
