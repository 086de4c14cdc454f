/*
 * Views the 32 digest bytes, without copying them, as input for the shared routine
 * lowercaseHexText.
 */
#include "verification/hex/LowercaseHex.hpp"

#include "hub/digests/FileDigestComputer.hpp"

namespace corvane {

std::string lowercaseHex(std::span<const std::uint8_t, 32> digest) {
    return lowercaseHexText(std::span<const unsigned char>(digest.data(), digest.size()));
}

}  // namespace corvane
