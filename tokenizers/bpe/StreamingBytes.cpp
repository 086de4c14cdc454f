#include "tokenizers/bpe/StreamingBytes.hpp"

#include "tokenizers/bpe/PendingBytes.hpp"

namespace corvane {

namespace {

// How many bytes the sequence led by `lead` holds; 0 when it cannot lead one.
std::size_t sequenceLength(unsigned char lead) noexcept {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether `byte` may follow `lead` as the second byte of its sequence (the ranges that rule out
// overlong forms, surrogates and values above U+10FFFF).
bool isValidSecondByte(unsigned char lead, unsigned char byte) noexcept {
    switch (lead) {
        case 0xE0:
            return byte >= 0xA0 && byte <= 0xBF;
        case 0xED:
            return byte >= 0x80 && byte <= 0x9F;
        case 0xF0:
            return byte >= 0x90 && byte <= 0xBF;
        case 0xF4:
            return byte >= 0x80 && byte <= 0x8F;
        default:
            return byte >= 0x80 && byte <= 0xBF;
    }
}

}  // namespace

std::size_t utf8CompletePrefixLength(std::string_view bytes) noexcept {
    const std::size_t size = bytes.size();
    // A sequence is at most four bytes long, so only a lead byte among the last three can start
    // an unfinished one.
    const std::size_t first = size > 3 ? size - 3 : 0;
    for (std::size_t start = size; start-- > first;) {
        const auto lead = static_cast<unsigned char>(bytes[start]);
        if (lead >= 0x80 && lead <= 0xBF) continue;  // a continuation byte: look further back
        const std::size_t length = sequenceLength(lead);
        const std::size_t present = size - start;
        if (length <= present) return size;  // complete, or not a lead byte at all
        for (std::size_t i = start + 1; i < size; ++i) {
            const auto byte = static_cast<unsigned char>(bytes[i]);
            const bool fits = i == start + 1 ? isValidSecondByte(lead, byte) : (byte >= 0x80 && byte <= 0xBF);
            if (!fits) return size;  // already ill-formed: nothing later can mend it
        }
        return start;
    }
    return size;
}

std::string StreamingBytes::push(std::string_view bytes) {
    pending_ += bytes;
    const std::size_t complete = utf8CompletePrefixLength(pending_);
    if (complete == 0) return {};
    std::string ready = pending_.substr(0, complete);
    pending_.erase(0, complete);
    std::string text;
    flushPendingBytes(ready, text);
    return text;
}

std::string StreamingBytes::flush() {
    std::string text;
    flushPendingBytes(pending_, text);
    return text;
}

}  // namespace corvane
