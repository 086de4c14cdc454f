/*
 * Turns each id into bytes for one buffer, which is flushed before an unknown id's placeholder to
 * keep order.
 */
#include "tokenizers/qwen4/Qwen4StreamingDecoder.hpp"

namespace corvane {

std::string Qwen4StreamingDecoder::push(std::int64_t id) {
    const auto bytes = tokenizer_->bytes(id);
    if (!bytes) return bytes_.flush() + "<|invalid_token_" + std::to_string(id) + "|>";
    return bytes_.push(*bytes);
}

std::string Qwen4StreamingDecoder::flush() { return bytes_.flush(); }

}  // namespace corvane
