/*
 * Turns ids into terminal text through one byte buffer: ids with bytes join it and release its
 * finished front, other ids empty it first, so text keeps the order of the ids.
 */
#include "kimi-k3/chat/StreamingTokenText.hpp"

#include <span>

#include "chat/Utf8HoldBack.hpp"
#include "tokenizers/bpe/PendingBytes.hpp"

namespace corvane {

std::string StreamingTokenText::push(std::int64_t id) {
    std::string text;
    if (const auto bytes = vocabulary_.bytes(id)) {
        pending_ += *bytes;
        // Ill-formed bytes count as finished: 0xC3 then 'a' gives 2.
        const std::size_t complete = completeUtf8PrefixLength(pending_);
        if (complete == 0) return text;
        std::string ready = pending_.substr(0, complete);
        pending_.erase(0, complete);
        flushPendingBytes(ready, text);
        return text;
    }
    flushPendingBytes(pending_, text);
    const std::int64_t one[] = {id};
    text += vocabulary_.decode(std::span<const std::int64_t>(one));
    return text;
}

std::string StreamingTokenText::finish() {
    std::string text;
    flushPendingBytes(pending_, text);
    return text;
}

}  // namespace corvane
