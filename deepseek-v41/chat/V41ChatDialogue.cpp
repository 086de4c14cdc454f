#include "deepseek-v41/chat/V41ChatDialogue.hpp"

#include "chat/DeepSeekReplyText.hpp"

namespace corvane {

const ChatRunReading& v41ChatRunReading() {
    static const ChatRunReading reading{
        {std::string(RunPhaseTermName::deterministicRead), std::string(RunPhaseTermName::expertIOWait),
         std::string(RunPhaseTermName::outputHeadRead), std::string(RunPhaseTermName::engramPageRead)},
        std::string(ChatPeakSource::sampled),
        readRunRecordPeak};
    return reading;
}

std::vector<std::int64_t> V41ChatDialogue::promptIDsWith(const std::string& userText) const {
    return conversation_.promptIDsWith(userText, model_.vocabulary);
}

void V41ChatDialogue::appendTurn(const std::string& userText, const std::vector<std::int64_t>& replyIDs) {
    conversation_.appendTurn(userText, replyIDs);
}

std::unique_ptr<ChatReplyText> V41ChatDialogue::replyText() const {
    return std::make_unique<DeepSeekReplyText>(model_.vocabulary);
}

DeepSeekV41SessionOptions V41ChatDialogue::sessionOptions(const std::vector<std::int64_t>& promptIDs,
                                                          const std::filesystem::path& sessionFile) const {
    return conversation_.sessionOptions(promptIDs, sessionFile, model_.vocabulary);
}

}  // namespace corvane
