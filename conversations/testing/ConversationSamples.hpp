// Small conversations for tests: fixed ids and dates, so their documents have known bytes.
#pragma once

#include <chrono>
#include <string>

#include "conversations/documents/Conversation.hpp"

namespace corvane::conversation_samples {

// 2025-03-01T12:00:00Z plus `seconds`.
inline SystemTime sampleTime(std::int64_t seconds = 0) {
    return SystemTime(std::chrono::seconds(1740830400 + seconds));
}

// A UUID whose last byte is `n` ("00000000-0000-4000-8000-0000000000NN").
inline Uuid sampleUuid(std::uint8_t n) {
    Uuid::Bytes bytes{};
    bytes[6] = 0x40;
    bytes[8] = 0x80;
    bytes[15] = n;
    return Uuid(bytes);
}

inline Message samplePrompt(std::uint8_t id, std::string text, std::int64_t at = 0) {
    Message m;
    m.id = sampleUuid(id);
    m.role = Message::Role::user;
    m.text = std::move(text);
    m.createdAt = sampleTime(at);
    return m;
}

inline Message sampleReply(std::uint8_t id, std::string text, std::int64_t at = 0) {
    Message m = samplePrompt(id, std::move(text), at);
    m.role = Message::Role::assistant;
    m.tokenIDs = {17, 4};
    return m;
}

// An empty chat of the model "deepseek/v4" with a 2 GB budget, created and updated at `at`.
inline Conversation sampleConversation(std::uint8_t id, std::int64_t at = 0) {
    Conversation c;
    c.id = sampleUuid(id);
    c.createdAt = sampleTime(at);
    c.updatedAt = sampleTime(at);
    c.settings.model = ModelID{"deepseek/v4"};
    c.settings.memoryBudgetBytes = 2'000'000'000;
    c.settings.maximumNewTokens = 256;
    return c;
}

}  // namespace corvane::conversation_samples
