/*
 * Turns the kept messages into token ids and measures the same rendering to describe how the next
 * turn's prompt divides into turns. Both promptIDsWith and sessionOptions go through render, so
 * the token counts given to the session agree with the ids given to the run. For one turn,
 * promptIDsWith and then sessionOptions must run before appendTurn, because both treat the new
 * user message as not yet recorded.
 */
#include "deepseek-v41/chat/V41ChatConversation.hpp"

#include <stdexcept>
#include <variant>

namespace corvane {

std::vector<std::int64_t> V41ChatConversation::render(std::span<const V41ChatMessage> messages,
                                                      const DeepSeekV4Vocabulary& vocabulary) {
    // The template sees every reply as empty, so each reply renders as its end-of-sentence alone;
    // the reply's ids go right before it. Typed text never yields a control segment, so the
    // end-of-sentence controls are the replies' ends, in order.
    DeepSeekV41NoThinkingChatPrompt prompt;
    // Holds pointers into the caller's span, so no reply is copied; the span's messages must stay
    // in place until the loop below ends.
    std::vector<const std::vector<std::int64_t>*> replies;
    for (const V41ChatMessage& message : messages) {
        prompt.messages.push_back({message.role, message.role == DeepSeekV4ChatRole::assistant ? "" : message.text});
        if (message.role == DeepSeekV4ChatRole::assistant) replies.push_back(&message.replyIDs);
    }
    prompt.addAssistantGenerationPrefix = true;
    std::vector<std::int64_t> ids;
    std::size_t reply = 0;
    for (const DeepSeekV41NoThinkingChatPrompt::Segment& segment : DeepSeekV41ChatTemplate::segments(prompt)) {
        if (const auto* text = std::get_if<std::string>(&segment)) {
            const std::vector<std::int64_t> encoded = vocabulary.encode(*text);
            ids.insert(ids.end(), encoded.begin(), encoded.end());
            continue;
        }
        const DeepSeekV41ChatControl control = std::get<DeepSeekV41ChatControl>(segment);
        if (control == DeepSeekV41ChatControl::endOfSentence) {
            // Guards the index: an end-of-sentence without a matching reply would otherwise read
            // past the list.
            if (reply >= replies.size()) throw std::logic_error("the template closed a reply the conversation lacks");
            // Inserted as generated, not encoded from text, since encoding decoded text again may
            // split it into other ids.
            ids.insert(ids.end(), replies[reply]->begin(), replies[reply]->end());
            ++reply;
        }
        // An end-of-sentence also reaches this line, so it follows its reply: a reply of ids 7, 8
        // gives 7, 8, then the control's id.
        ids.push_back(vocabulary.structuralTokenID(tokenString(control)));
    }
    return ids;
}

std::vector<std::int64_t> V41ChatConversation::promptIDsWith(const std::string& userText,
                                                             const DeepSeekV4Vocabulary& vocabulary) const {
    // Works on a copy, so a prompt whose run later fails leaves the history as it was.
    std::vector<V41ChatMessage> messages = messages_;
    messages.push_back({DeepSeekV4ChatRole::user, userText, {}});
    return render(messages, vocabulary);
}

// Adds both messages together, which keeps the history alternating from a user message onward;
// sessionOptions relies on message 1 being the first user text.
void V41ChatConversation::appendTurn(const std::string& userText, const std::vector<std::int64_t>& replyIDs) {
    messages_.push_back({DeepSeekV4ChatRole::user, userText, {}});
    messages_.push_back({DeepSeekV4ChatRole::assistant, {}, replyIDs});
}

DeepSeekV41SessionOptions V41ChatConversation::sessionOptions(const std::vector<std::int64_t>& promptIDs,
                                                              const std::filesystem::path& sessionFile,
                                                              const DeepSeekV4Vocabulary& vocabulary) const {
    // Counts the pending user message too: after two recorded turns messages_ holds 4 and this is
    // 5.
    const auto messageCount = static_cast<std::int64_t>(messages_.size()) + 1;
    // Gives the ids in the prompt made of the first `count` messages. With 5 messages, a count of
    // 5 is answered from promptIDs, as the fifth is not in messages_, while a count of 3 renders
    // the first three.
    const auto promptTokenCount = [&](std::int64_t count) -> std::int64_t {
        if (count >= messageCount) return static_cast<std::int64_t>(promptIDs.size());
        return static_cast<std::int64_t>(
            render(std::span<const V41ChatMessage>(messages_).first(static_cast<std::size_t>(count)), vocabulary)
                .size());
    };
    std::vector<bool> userFlags;
    for (const V41ChatMessage& message : messages_) userFlags.push_back(message.role == DeepSeekV4ChatRole::user);
    userFlags.push_back(true);

    DeepSeekV41SessionOptions options;
    options.restoreFrom = sessionFile;
    options.writeTo = sessionFile;
    // On the first turn messages_ is empty and messageCount is 1, so this is the size of the whole
    // prompt.
    options.firstTurnTokenCount = promptTokenCount(1);
    options.checkpoint = DeepSeekV41SessionOptions::Checkpoint::atRelease;
    options.laterTurns = DeepSeekV41LaterTurnShape::block;
    options.laterTurnBlocks = DeepSeekV41SessionOptions::makeLaterTurnBlocks(userFlags, promptTokenCount);
    return options;
}

}  // namespace corvane
