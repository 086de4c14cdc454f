// Decodes Qwen4 ids one at a time as a reply streams in: the bytes of an incomplete UTF-8
// sequence at the end are held back until the id that completes them arrives, so no half
// character is ever shown; bytes that cannot become a character are emitted at once, repaired.
// A value owned by one decoding loop; it never fails.
#pragma once

#include "tokenizers/bpe/StreamingBytes.hpp"
#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"

#include <cstdint>
#include <string>

namespace corvane {

class Qwen4StreamingDecoder {
public:
    // `tokenizer` must outlive the decoder.
    explicit Qwen4StreamingDecoder(const Qwen4Tokenizer& tokenizer) : tokenizer_(&tokenizer) {}

    // The text that the id completes (possibly empty); an id outside the vocabulary flushes what
    // is pending and adds its invalid name.
    std::string push(std::int64_t id);
    // Everything still pending, an incomplete sequence as U+FFFD.
    std::string flush();

    const std::string& pending() const noexcept { return bytes_.pending(); }

private:
    const Qwen4Tokenizer* tokenizer_;
    StreamingBytes bytes_;
};

}  // namespace corvane
