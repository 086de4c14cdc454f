// The history keys that tie a held Qwen4 model state to a conversation: a chain of SHA-256 digests
// rooted in the reasoning effort and extended by each message's role and text; and the chat
// context the application hands a Qwen4 chat turn.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

namespace Qwen4ChatHistory {

// Lowercase hex SHA-256 of "corvane-qwen4-chat-v1", a zero byte and the effort's raw name.
std::string rootKey(std::string_view effort);
// Lowercase hex SHA-256 of the previous key, a zero byte, the role, a zero byte and the text.
std::string key(std::string_view after, std::string_view role, std::string_view text);

}  // namespace Qwen4ChatHistory

struct Qwen4ChatContext {
    std::string conversationID;
    std::string historyKeyBeforeUser;
    std::string historyKeyThroughUser;
    // The ids that carry a held state from the end of the previous answer into the new user turn;
    // empty: no held state is continued.
    std::vector<std::int64_t> continuationTokenIDs;
    // The answer text as the application stores it; callable from any thread.
    std::function<std::string(const std::vector<std::int64_t>&)> decodeAnswer;
};

}  // namespace corvane
