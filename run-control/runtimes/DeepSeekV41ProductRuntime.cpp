/*
 * Assembles the operations of the V4.1 runtime: loading the tokenizer, inspecting an artifact and
 * making a runner for a chat. The same budget-to-scale rule serves the reply ceiling and the
 * runner, so the two must keep using it together. Session options come from encoding the
 * conversation with the chat's tokenizer, so turn boundaries are measured in prompt ids and not in
 * characters.
 */
#include "run-control/runtimes/DeepSeekV41ProductRuntime.hpp"

#include <algorithm>
#include <system_error>

#include "deepseek-v41/experts/DeepSeekV41HostRetainedMemory.hpp"
#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkload.hpp"
#include "deepseek-v41/runner/DeepSeekV41DecodeRunner.hpp"
#include "deepseek-v41/runner/DeepSeekV41MemoryDialInputs.hpp"
#include "run-control/runtimes/DeepSeekV41ProductTokenizer.hpp"

namespace corvane {

namespace {

constexpr std::int64_t v41SpareEntryBufferLimit = 5;
constexpr std::int64_t v41EntryBytes = 6'266'880;
// Counted in whole entries: 6 buffers of 6,266,880 bytes are 37,601,280 bytes.
constexpr std::int64_t v41StackScratchBuffers = 6;
constexpr std::int64_t v41ScaleScratchBytes = 4'915'200;

// The error-code overloads turn a file system failure into false instead of an exception, and the
// chat then goes on without a session file. A bare file name has an empty parent path, which is no
// directory, so it gives false as well.
bool v41SessionFolderReady(const std::filesystem::path& file) {
    std::error_code error;
    const std::filesystem::path folder = file.parent_path();
    if (std::filesystem::is_directory(folder, error)) return true;
    std::filesystem::create_directories(folder, error);
    // The folder is looked at again because `create_directories` also returns false when the
    // folder already exists, so its result alone would not tell.
    return !error && std::filesystem::is_directory(folder, error);
}

// Takes the first `count` messages; `count` must not exceed the number of messages, since the
// indexing is unchecked.
std::vector<PromptTurn> v41TurnsOf(const std::vector<Message>& messages, std::size_t count) {
    std::vector<PromptTurn> turns;
    for (std::size_t i = 0; i < count; ++i) turns.push_back({messages[i].role, messages[i].text});
    return turns;
}

}  // namespace

// With floors of 512 prompt and 129 new tokens the base is 640. A budget 46,380 bytes above the
// minimum adds 10 and states 650 tokens; one 4,637 bytes above it adds none but still gets a
// stated scale.
DeepSeekV41RunnerScale deepSeekV41ScaleForBudget(std::uint64_t budgetBytes,
                                                 const DeepSeekV41ProductMemoryBudget::Policy& policy) {
    if (budgetBytes <= policy.minimumBudgetBytes) return DeepSeekV41RunnerScale::product();
    const std::uint64_t extra = (budgetBytes - policy.minimumBudgetBytes) / deepSeekV41BytesPerStatedToken;
    const std::int64_t floor = policy.floorPromptTokens + policy.floorNewTokens - 1;
    // Limiting the extra tokens to this room while they are still unsigned keeps a huge budget
    // from overflowing the signed sum. A base of 640 leaves room for 1,047,936; a base above the
    // cap leaves none, and the outer minimum returns the cap.
    const std::int64_t room = deepSeekV41TokenCountCap - std::min<std::int64_t>(floor, deepSeekV41TokenCountCap);
    const std::int64_t tokens = std::min<std::int64_t>(
        deepSeekV41TokenCountCap,
        floor + static_cast<std::int64_t>(std::min<std::uint64_t>(extra, static_cast<std::uint64_t>(room))));
    return DeepSeekV41RunnerScale::stated(budgetBytes, tokens);
}

std::optional<DeepSeekV41SessionOptions> makeDeepSeekV41SessionOptions(
    const Conversation& conversation, const PromptTokenizing& tokenizer,
    const std::optional<std::filesystem::path>& sessionFile) {
    const auto& messages = conversation.messages;
    const auto firstUser =
        std::find_if(messages.begin(), messages.end(), [](const Message& m) { return m.role == Message::Role::user; });
    if (firstUser == messages.end()) return std::nullopt;

    DeepSeekV41SessionOptions options;
    // The first user message is encoded alone, so messages before it do not count towards this
    // length.
    options.firstTurnTokenCount =
        static_cast<std::int64_t>(tokenizer.encode({{Message::Role::user, firstUser->text}}).size());
    std::vector<bool> userFlags;
    for (const Message& message : messages) userFlags.push_back(message.role == Message::Role::user);
    // The callback gives the token length of the prompt made from the first `count` messages. Each
    // call encodes that prefix from its start, so the work grows with the number of calls.
    options.laterTurnBlocks = DeepSeekV41SessionOptions::makeLaterTurnBlocks(userFlags, [&](std::int64_t count) {
        return static_cast<std::int64_t>(
            tokenizer.encode(v41TurnsOf(messages, static_cast<std::size_t>(count))).size());
    });
    // Restoring and writing name the same file and are set together or not at all; without a
    // usable folder the other options still stand.
    if (sessionFile && v41SessionFolderReady(*sessionFile)) {
        options.restoreFrom = *sessionFile;
        options.writeTo = *sessionFile;
    }
    options.checkpoint = DeepSeekV41SessionOptions::Checkpoint::atRelease;
    options.laterTurns = DeepSeekV41LaterTurnShape::block;
    return options;
}

std::uint64_t deepSeekV41RetainedHostBytes(const DeepSeekV41ProductMemoryBudget::Policy& policy) {
    // A policy of 3 spare buffers counts 3 here and a policy of 8 counts 5; the scratch sizes do
    // not depend on the policy.
    return DeepSeekV41HostRetainedMemory::measured(std::min(policy.expertSpareEntryBuffers, v41SpareEntryBufferLimit),
                                                   v41EntryBytes, v41StackScratchBuffers * v41EntryBytes, 0,
                                                   v41ScaleScratchBytes)
        .totalBytes;
}

PreparedArtifactRuntimeInspection inspectDeepSeekV41Artifact(const ArtifactReference& artifact,
                                                             const DeepSeekV41ProductTokenizer::PublicationGate& gate) {
    // Loaded outside the try block, so a configuration error reaches the caller. It is shared
    // because the ceiling closure below keeps using it after this function returns.
    const auto configuration =
        std::make_shared<const DeepSeekV41Config>(DeepSeekV41ProductTokenizer::loadConfiguration(artifact, gate));
    PreparedArtifactRuntimeInspection result;
    result.progressLayerCount = configuration->numberOfLayers;
    // One position stays free after the longest prompt: 1,000 positions allow a prompt of 999
    // tokens.
    result.promptTokenCeiling = configuration->maximumPositionCount - 1;
    const auto& policy = DeepSeekV41ProductMemoryBudget::currentPolicy();
    try {
        result.deepSeekLadder =
            DeepSeekV41MemoryDialInputs::load(artifact, policy, DeepSeekV41ArtifactWorkload::passTransient());
    } catch (const std::exception&) {
        // Without dial inputs the turn still runs, with neither ladder nor reply ceiling.
        return result;
    }
    const std::uint64_t pool = result.deepSeekLadder->expertPoolBytes;
    // The two lower bounds of 1 prevent a division by zero and a slot size of zero. A pool of
    // 1,000 bytes with 3 slots gives 333 per slot, the remainder being dropped.
    const std::uint64_t slots = static_cast<std::uint64_t>(std::max<std::int64_t>(policy.expertPoolSlots, 1));
    const std::uint64_t perSlot = std::max<std::uint64_t>(pool / slots, 1);
    // Pool and slot size stay as they were at inspection, while the policy is fetched anew on each
    // call. Everything is captured by value, since the closure outlives the locals.
    result.responseTokenCeiling = [configuration, pool, perSlot](std::uint64_t budgetBytes, std::int64_t promptTokens) {
        const auto& current = DeepSeekV41ProductMemoryBudget::currentPolicy();
        return DeepSeekV41DecodeRunner::largestFittingTokenCount(
            deepSeekV41ScaleForBudget(budgetBytes, current), budgetBytes, *configuration, promptTokens, pool, perSlot,
            deepSeekV41RetainedHostBytes(current), current);
    };
    return result;
}

ModelRuntime makeDeepSeekV41Runtime() {
    // This runner exists only to be asked for its capabilities, so they are those of the product
    // scale whatever budget a chat has later.
    const RunnerCapabilities capabilities = DeepSeekV41DecodeRunner(DeepSeekV41RunnerScale::product()).capabilities();
    ProductRuntimeOperations operations;
    operations.loadTokenizer = [](const ArtifactReference& artifact, const Conversation&) {
        return std::shared_ptr<const VerifiedPromptTokenizing>(DeepSeekV41ProductTokenizer::load(artifact));
    };
    operations.inspectArtifact = [](const ArtifactReference& artifact) { return inspectDeepSeekV41Artifact(artifact); };
    operations.makeRunner = [](const Conversation& conversation,
                               const RunnerContext& context) -> std::shared_ptr<RunnerFacade> {
        const DeepSeekV41RunnerScale scale = deepSeekV41ScaleForBudget(conversation.settings.memoryBudgetBytes,
                                                                       DeepSeekV41ProductMemoryBudget::currentPolicy());
        // The tokenizer must be set in the context, because it is dereferenced here. A
        // conversation without a user message passes empty session options.
        return std::make_shared<DeepSeekV41DecodeRunner>(
            scale, makeDeepSeekV41SessionOptions(conversation, *context.tokenizer, context.sessionFile));
    };
    // This test sees the index alone; the model and the publishing repository are checked later,
    // by the gate that runs when the tokenizer or the configuration loads.
    return makeProductModelRuntime(capabilities, isCompatibleDeepSeekV41Index, std::move(operations));
}

}  // namespace corvane
