/*
 * Keeps a conversation's messages together with a running key of its history, and turns them into
 * prompts and a context for the runner. A turn goes through promptIDsWith, which renders the
 * prompt and remembers the user text, then context, which describes that pending turn, and finally
 * appendTurn, which commits both messages and advances the key. Calling context after appendTurn
 * without a new prompt would pair the advanced key with the old user text. Stored answers and the
 * context's decode callback share one helper, so both cut a reply at the same place.
 */
#include "qwen4/terminal-chat/Qwen4ChatDialogue.hpp"

#include <algorithm>
#include <span>

#include "chat/ReplyCut.hpp"
#include "tokenizers/qwen4/Qwen4StreamingDecoder.hpp"

namespace corvane {

namespace {

// The reply's text as whole characters while its ids arrive.
class Qwen4ReplyText final : public ChatReplyText {
public:
    explicit Qwen4ReplyText(const Qwen4Tokenizer& tokenizer) : decoder_(tokenizer) {}
    std::string push(std::int64_t id) override { return decoder_.push(id); }
    std::string finish() override { return decoder_.flush(); }

private:
    Qwen4StreamingDecoder decoder_;
};

// The text of the ids before the first stop id.
std::string answerText(const Qwen4Tokenizer& tokenizer, const std::vector<std::int64_t>& ids) {
    const std::vector<std::int64_t> answer =
        idsBeforeFirstStop(ids, [](std::int64_t id) { return Qwen4Tokenizer::stopTokenIDs().contains(id); });
    return tokenizer.decode(std::span<const std::int64_t>(answer));
}

}  // namespace

const ChatRunReading& qwen4ChatRunReading() {
    // Built once on first use and kept for the life of the program, so the returned reference
    // stays valid.
    static const ChatRunReading reading{{}, std::string(ChatPeakSource::sampled), readRunRecordPeak};
    return reading;
}

Qwen4ChatDialogue::Qwen4ChatDialogue(std::shared_ptr<const Qwen4Tokenizer> tokenizer, std::string conversationID)
    : tokenizer_(std::move(tokenizer)),
      conversationID_(std::move(conversationID)),
      historyKey_(Qwen4ChatHistory::rootKey(rawValue(effort))) {}

std::int64_t Qwen4ChatDialogue::vocabularySize() const { return Qwen4Tokenizer::vocabularySize; }

std::vector<std::int64_t> Qwen4ChatDialogue::promptIDsWith(const std::string& userText) const {
    // Works on a copy of the messages, so a prompt whose turn is never committed leaves no trace
    // in the history.
    Qwen4ChatEncoding encoding{messages_, effort, true};
    encoding.messages.push_back(Qwen4ChatMessage::user(userText));
    std::vector<std::int64_t> ids = encoding.encode(*tokenizer_);
    // Set after encoding, so if that throws the previously pending text stays.
    pendingUserText_ = userText;
    return ids;
}

void Qwen4ChatDialogue::appendTurn(const std::string& userText, const std::vector<std::int64_t>& replyIDs) {
    const std::string answer = decodeAnswer(replyIDs);
    const std::string throughUser = Qwen4ChatHistory::key(historyKey_, "user", userText);
    // The keys form a chain: the user key builds on the old history key, and the assistant key on
    // the user key. The cut answer goes in, not the raw ids, so the key matches the message stored
    // below.
    historyKey_ = Qwen4ChatHistory::key(throughUser, "assistant", answer);
    messages_.push_back(Qwen4ChatMessage::user(userText));
    messages_.push_back(Qwen4ChatMessage::assistant(answer));
}

bool Qwen4ChatDialogue::isReplyStop(std::int64_t id) const { return Qwen4Tokenizer::stopTokenIDs().contains(id); }

std::unique_ptr<ChatReplyText> Qwen4ChatDialogue::replyText() const {
    return std::make_unique<Qwen4ReplyText>(*tokenizer_);
}

std::string Qwen4ChatDialogue::decodeAnswer(const std::vector<std::int64_t>& ids) const {
    return answerText(*tokenizer_, ids);
}

Qwen4ChatContext Qwen4ChatDialogue::context() const {
    Qwen4ChatContext context;
    context.conversationID = conversationID_;
    context.historyKeyBeforeUser = historyKey_;
    context.historyKeyThroughUser = Qwen4ChatHistory::key(historyKey_, "user", pendingUserText_);
    if (!messages_.empty()) {
        context.continuationTokenIDs = Qwen4ChatEncoding::continuationTokenIDs(pendingUserText_, effort, *tokenizer_);
    }
    // The tokenizer is shared, so the decode stays valid on the run's thread after this call.
    context.decodeAnswer = [tokenizer = tokenizer_](const std::vector<std::int64_t>& ids) {
        return answerText(*tokenizer, ids);
    };
    return context;
}

}  // namespace corvane
