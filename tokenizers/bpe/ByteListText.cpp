/*
 * Builds the bracketed text in one pass, so empty input gives "[]".
 */
#include "tokenizers/bpe/ByteListText.hpp"

namespace corvane::bpe {

std::string byteListText(std::string_view bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ", ";
        // Without the unsigned char step, byte 0xFF could print as 4294967295 instead of 255.
        out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
    }
    return out + "]";
}

}  // namespace corvane::bpe
