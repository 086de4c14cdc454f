#include "tokenizers/qwen4/Qwen4StreamingDecoder.hpp"

#include "platform/text/Utf8Repair.hpp"
#include "tokenizers/bpe/PendingBytes.hpp"

namespace corvane {

namespace {

constexpr bool isContinuation(std::uint8_t b) noexcept { return b >= 0x80 && b <= 0xBF; }

}  // namespace

std::size_t utf8CompletePrefixLength(std::string_view bytes) noexcept {
    const std::size_t n = bytes.size();
    if (n == 0) return 0;
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    // The lead of the last sequence, looking back over at most three continuation bytes.
    std::size_t lead = 0;
    if (!isContinuation(at(n - 1))) {
        lead = n - 1;
    } else if (n == 1) {
        return 1;
    } else if (!isContinuation(at(n - 2))) {
        lead = n - 2;
    } else if (n == 2) {
        return 2;
    } else if (!isContinuation(at(n - 3))) {
        lead = n - 3;
    } else if (n == 3) {
        return 3;
    } else {
        lead = n - 4;
    }
    const std::uint8_t first = at(lead);
    if (first < 0xC2 || first >= 0xF5) return n;
    const std::size_t needed = first <= 0xDF ? 2 : first <= 0xEF ? 3 : 4;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
    if (n - lead >= needed) return n;
    if (n - lead == 1) return lead;
    const std::uint8_t second = at(lead + 1);
    return second >= low && second <= high ? lead : n;
}

std::string Qwen4StreamingDecoder::push(std::int64_t id) {
    std::string text;
    const auto bytes = tokenizer_->bytes(id);
    if (!bytes) {
        flushPendingBytes(pending_, text);
        return text + "<|invalid_token_" + std::to_string(id) + "|>";
    }
    pending_ += *bytes;
    const std::size_t complete = utf8CompletePrefixLength(pending_);
    if (complete == 0) return text;
    text = repairedUtf8(std::string_view(pending_).substr(0, complete));
    pending_.erase(0, complete);
    return text;
}

std::string Qwen4StreamingDecoder::flush() {
    std::string text;
    flushPendingBytes(pending_, text);
    return text;
}

}  // namespace corvane
