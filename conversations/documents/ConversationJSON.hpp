// The stored JSON form of conversations and their parts, and of the new-chat defaults. Writing
// leaves absent values out and refuses non-finite numbers (JSONEncodingError naming the JSON
// pointer); reading is all or nothing (StrictReadError naming the JSON path), ignores unknown keys,
// takes null as absent, accepts UUIDs in either case and whole-second dates only.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "conversations/documents/Conversation.hpp"
#include "conversations/documents/NewChatDefaults.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

void to_json(nlohmann::json& json, const MessageTelemetry& telemetry);
void to_json(nlohmann::json& json, const Message& message);
void to_json(nlohmann::json& json, const ConversationSettings& settings);
void to_json(nlohmann::json& json, const Conversation& conversation);

MessageTelemetry decodeMessageTelemetry(const StrictReader& reader);
Message decodeMessage(const StrictReader& reader);
ConversationSettings decodeConversationSettings(const StrictReader& reader);
Conversation decodeConversation(const StrictReader& reader);

void from_json(const nlohmann::json& json, MessageTelemetry& telemetry);
void from_json(const nlohmann::json& json, Message& message);
void from_json(const nlohmann::json& json, ConversationSettings& settings);
void from_json(const nlohmann::json& json, Conversation& conversation);

// A conversation document's text: pretty-printed, keys sorted, "/" written as "\/". Throws
// JSONEncodingError for a non-finite number.
std::string conversationDocumentText(const Conversation& conversation);
// Reads one document (bounded parse, then the strict reading). Throws StrictReadError.
Conversation conversationFromDocumentText(std::string_view text);

// The defaults' text: compact, keys in declaration order, "/" written as "\/".
std::string newChatDefaultsText(const NewChatDefaults& defaults);
NewChatDefaults decodeNewChatDefaults(const StrictReader& reader);
// Throws StrictReadError.
NewChatDefaults newChatDefaultsFromText(std::string_view text);

}  // namespace corvane
