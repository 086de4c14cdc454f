// Seeds of the conversation-document target: documents written by the conversation writer (an
// empty chat, a chat with a measured reply), one without "tokenIDs", and the new-chat defaults.
#include "conversations/documents/ConversationJSON.hpp"
#include "conversations/testing/ConversationSamples.hpp"
#include "fuzz/seeds/SeedCorpus.hpp"

namespace corvane::fuzzseeds {

// Builds conversations from shared samples, turns them into document text with the project's own
// writer, and stores each text under one target. The measured chat is filled in steps, since its
// reply has to be complete before it is appended. Its text is then reused, with a single key
// renamed, for a document that lacks the expected spelling.
void writeConversationSeeds(const SeedCorpus& corpus) {
    using namespace conversation_samples;
    constexpr std::string_view target = "conversation-document";
    corpus.add(target, "empty-chat", conversationDocumentText(sampleConversation(1)));

    Conversation chat = sampleConversation(2);
    chat.append(samplePrompt(3, "What is a/b?", 1));
    Message reply = sampleReply(4, "It is a ratio.", 9);
    MessageTelemetry telemetry;
    telemetry.wallSeconds = 8.5;
    telemetry.tokensPerSecond = 0.5;
    // The peak lies below the declared budget, which agrees with budgetRespected being true.
    telemetry.peakFootprintBytes = 1'500'000'000;
    telemetry.declaredBudgetBytes = 2'000'000'000;
    telemetry.budgetRespected = true;
    telemetry.thermalState = "nominal";
    telemetry.prefillPhase = RunPhaseSummary(RunPassKind::prefill, 0, 1, 2.0, {{"stagerWait", 0.5, 2, true}});
    // Reuses the prefill summary as the only phase, so prefillPhase has to be assigned first.
    telemetry.phases = std::vector<RunPhaseSummary>{*telemetry.prefillPhase};
    reply.telemetry = telemetry;
    reply.failure = MessageFailure::stopped;
    reply.namedError = "cancelled";
    chat.append(reply);
    const std::string document = conversationDocumentText(chat);
    corpus.add(target, "measured-reply", document);

    std::string withoutTokenIDs = document;
    const auto at = withoutTokenIDs.find("\"tokenIDs\"");
    // Both spellings are 10 characters with their quotes, and only the first occurrence changes.
    // Were the key absent, find would return npos and replace would throw.
    withoutTokenIDs.replace(at, 10, "\"tokenIds\"");
    corpus.add(target, "no-token-ids", withoutTokenIDs);

    NewChatDefaults defaults;
    defaults.model = ModelID{"deepseek/v4"};
    // The budget is keyed by the same identifier as the default model.
    defaults.budgetBytes = {{"deepseek/v4", 2'000'000'000}};
    defaults.deterministicReadAheadLayers = 1;
    defaults.budgetSchemaVersion = NewChatDefaults::currentBudgetSchemaVersion;
    defaults.instrumentPanelSchemaVersion = NewChatDefaults::currentInstrumentPanelSchemaVersion;
    corpus.add(target, "new-chat-defaults", newChatDefaultsText(defaults));
}

}  // namespace corvane::fuzzseeds
