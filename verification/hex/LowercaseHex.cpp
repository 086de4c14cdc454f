#include "verification/hex/LowercaseHex.hpp"

#include "hub/digests/FileDigestComputer.hpp"

namespace corvane {

std::vector<std::string> lowercaseHex(std::span<const unsigned char> digest) {
    std::vector<std::string> pieces;
    pieces.reserve(digest.size());
    for (const unsigned char byte : digest) pieces.push_back(lowercaseHexText(std::span(&byte, 1)));
    return pieces;
}

}  // namespace corvane
