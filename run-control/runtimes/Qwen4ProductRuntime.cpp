/*
 * Assembles the Qwen4 ModelRuntime from lambdas that hold copies of the settings or of parts of
 * them. The copies share one tokenizer cache and one set of held conversations through shared
 * pointers, so successive turns meet the same state. Inspection admits the container and turns it
 * into a memory ladder, which later answers how long a reply may be under a given budget. For a
 * turn, the conversation and the runner context become run settings, with a chat context when the
 * last message is the user's, and a runner is made from them.
 */
#include "run-control/runtimes/Qwen4ProductRuntime.hpp"

#include <algorithm>

#include "qwen4/containers/Qwen4ByteCensus.hpp"
#include "qwen4/run/Qwen4DecodeRunner.hpp"
#include "runs/memory/GPUResidencyLimits.hpp"

namespace corvane {

namespace {

// Chains the key message by message: each step feeds the previous key back in, so the result
// depends on the effort and on the order, role and text of the first `count` messages. For
// messages A, B, C and a count of 2 it covers A and B. `count` must not exceed the number of
// messages, as the indexing is unchecked.
std::string qwen4HistoryKey(Qwen4ReasoningEffort effort, const std::vector<Message>& messages, std::size_t count) {
    std::string key = Qwen4ChatHistory::rootKey(rawValue(effort));
    for (std::size_t i = 0; i < count; ++i)
        key = Qwen4ChatHistory::key(key, rawValue(messages[i].role), messages[i].text);
    return key;
}

}  // namespace

std::optional<std::uint64_t> qwen4ProcessResidencyCeiling() {
    // The static is initialised once, even under concurrent first calls, so inspection and later
    // runs work with the same ceiling for the life of the process.
    static const std::optional<std::uint64_t> ceiling = GPUResidencyLimits::current().workingSetCeilingBytes();
    return ceiling;
}

std::int64_t qwen4ResponseTokenCeiling(const Qwen4DialLadder& ladder, std::uint64_t budgetBytes,
                                       std::int64_t promptTokens) {
    const std::optional<std::int64_t> limit = ladder.largestFittingPositions(Qwen4MemoryRung::floor, budgetBytes);
    if (!limit) return 0;
    // A prompt below one token counts as one. With a limit of 4096, a prompt of 100 leaves 3997
    // new tokens and an empty prompt leaves 4096; a prompt of 5000 gives -903, which is raised to
    // 0.
    return std::max<std::int64_t>(0, *limit - std::max<std::int64_t>(1, promptTokens) + 1);
}

PreparedArtifactRuntimeInspection inspectQwen4Artifact(const ArtifactReference& artifact,
                                                       const Qwen4RuntimeSettings& settings) {
    if (!artifact.runtimeAuthority) {
        throw artifactNotReady("Qwen4 requires complete verification and a rooted runtime authority");
    }
    const std::shared_ptr<Qwen4Container> container =
        Qwen4ProductArtifact::admitContainer(artifact.runtimeAuthority, settings.source, settings.publication.repoID,
                                             settings.publication.revision, settings.rankFile);
    PreparedArtifactRuntimeInspection result;
    result.qwen4Ladder = Qwen4DialLadder::of(*container, Qwen4MemoryPolicy::current(), qwen4ProcessResidencyCeiling());
    result.progressLayerCount = container->config().numberOfLayers;
    // Keeps one position free beyond the longest prompt: a maximum of 32768 positions allows a
    // prompt of 32767 tokens.
    result.promptTokenCeiling = container->config().maximumPositionCount - 1;
    // The ladder is captured by value because this function outlives the local `result` and is
    // called later with other budgets and prompt lengths.
    result.responseTokenCeiling = [ladder = *result.qwen4Ladder](std::uint64_t budgetBytes, std::int64_t promptTokens) {
        return qwen4ResponseTokenCeiling(ladder, budgetBytes, promptTokens);
    };
    return result;
}

std::optional<Qwen4ChatContext> makeQwen4ChatContext(const Conversation& conversation, const RunnerContext& context) {
    const std::vector<Message>& messages = conversation.messages;
    // The empty test must come first, since back() on an empty vector is undefined. The blank
    // conversation used for reading the capabilities leaves here too, before its missing tokenizer
    // matters.
    if (messages.empty() || messages.back().role != Message::Role::user) return std::nullopt;
    const Qwen4ReasoningEffort effort = parseQwen4ReasoningEffort(conversation.settings.reasoningEffort);
    const std::string& userText = messages.back().text;

    Qwen4ChatContext chat;
    // Leaves out the last message, the user's new one; the key through the user is then one more
    // link on this key, so the earlier messages are not chained twice.
    chat.historyKeyBeforeUser = qwen4HistoryKey(effort, messages, messages.size() - 1);
    // The cast gives null for another kind of tokenizer and for none at all; the continuation ids
    // then keep their default. When it succeeds, the effort comes from the tokenizer itself, the
    // same one its encode() renders the whole prompt with.
    if (const auto* qwen4 = dynamic_cast<const Qwen4ProductTokenizer*>(context.tokenizer.get())) {
        chat.continuationTokenIDs =
            Qwen4ChatEncoding::continuationTokenIDs(userText, qwen4->reasoningEffort(), qwen4->tokenizer());
    }
    chat.historyKeyThroughUser =
        Qwen4ChatHistory::key(chat.historyKeyBeforeUser, rawValue(Message::Role::user), userText);
    chat.conversationID = conversation.id.text();
    // Copies the tokenizer pointer, so the decoder keeps the tokenizer alive after `context` is
    // gone.
    chat.decodeAnswer = [tokenizer = context.tokenizer](const std::vector<std::int64_t>& ids) {
        return tokenizer->decode(ids);
    };
    return chat;
}

Qwen4RunSettings makeQwen4RunSettings(const Conversation& conversation, const RunnerContext& context,
                                      const Qwen4RuntimeSettings& settings) {
    Qwen4RunSettings run;
    run.chat = makeQwen4ChatContext(conversation, context);
    run.residencyCeilingBytes = qwen4ProcessResidencyCeiling();
    run.policy = Qwen4MemoryPolicy::current();
    run.source = settings.source;
    run.publication = settings.publication;
    run.stopTokenIDs = Qwen4DecodeRunner::defaultStopTokenIDs();
    run.rankFile = settings.rankFile;
    // Copies a shared pointer, not the conversations: a runner made for a later turn sees the same
    // object that the runtime's release and forget functions act on.
    run.heldConversations = settings.heldConversations;
    return run;
}

ModelRuntime makeQwen4Runtime(const Qwen4RuntimeSettings& settings) {
    return makeQwen4Runtime(
        settings,
        [settings](const Conversation& conversation, const RunnerContext& context) -> std::shared_ptr<RunnerFacade> {
            return std::make_shared<Qwen4DecodeRunner>(makeQwen4RunSettings(conversation, context, settings));
        });
}

ModelRuntime makeQwen4Runtime(
    const Qwen4RuntimeSettings& settings,
    std::function<std::shared_ptr<RunnerFacade>(const Conversation&, const RunnerContext&)> makeRunner) {
    // A throwaway product runner, built from a blank conversation and context, supplies the
    // capabilities; `makeRunner` is not called for them.
    const RunnerCapabilities capabilities =
        Qwen4DecodeRunner(makeQwen4RunSettings(Conversation{}, RunnerContext{}, settings)).capabilities();
    ProductRuntimeOperations operations;
    operations.loadTokenizer = [settings](const ArtifactReference& artifact, const Conversation& conversation) {
        return std::shared_ptr<const VerifiedPromptTokenizing>(Qwen4ProductTokenizer::load(
            artifact, parseQwen4ReasoningEffort(conversation.settings.reasoningEffort), settings));
    };
    operations.inspectArtifact = [settings](const ArtifactReference& artifact) {
        return inspectQwen4Artifact(artifact, settings);
    };
    operations.makeRunner = std::move(makeRunner);
    const Qwen4ContainerSource source = settings.source;
    const Qwen4TokenizerFileIdentity rankFile = settings.rankFile;
    ModelRuntime runtime = makeProductModelRuntime(
        capabilities,
        [source, rankFile](const ArtifactIndexIdentity& index) {
            return Qwen4ProductArtifact::isBytePreservingRepack(index, source, rankFile);
        },
        std::move(operations));
    runtime.releaseHeldState = [held = settings.heldConversations](const std::optional<std::string>& keeping) {
        held->release(keeping);
    };
    runtime.forgetConversation = [held = settings.heldConversations](const std::string& conversationID) {
        held->forget(conversationID);
    };
    return runtime;
}

}  // namespace corvane
