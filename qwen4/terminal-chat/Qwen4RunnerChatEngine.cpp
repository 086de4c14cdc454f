/*
 * Connects a chat dialogue to the Qwen4 decode runner for a verified container. The constructor
 * takes the identity, vocabulary size and storage probe from the verified documents, and later
 * turns build their settings from that identity and the options. Pricing and running share one
 * policy function, so a turn is priced under the same memory limits it runs with. The dialogue is
 * held by reference and must outlive the engine, because a runner made for a prompt asks it for
 * the current chat context.
 */
#include "qwen4/terminal-chat/Qwen4RunnerChatEngine.hpp"

#include <string_view>

#include "chat/ChatModelPath.hpp"
#include "model-config/qwen4/Qwen4Config.hpp"
#include "qwen4/containers/Qwen4Manifest.hpp"
#include "qwen4/run/Qwen4PlanRefusal.hpp"
#include "qwen4/runner/Qwen4DialLadder.hpp"
#include "runners/peak/RunPeak.hpp"
#include "runs/contract/RunError.hpp"
#include "verification/runtime/RecordedDocument.hpp"

namespace corvane {

namespace {

// Every expert tile file (a layer unit's tile file; the output head's is a global unit's), read at
// the largest one's tile stride.
std::optional<ChatStorageProbe> largestExpertTileProbe(const std::string& root, const Qwen4Manifest& manifest,
                                                       std::int64_t queueDepth) {
    const Qwen4Manifest::File* largest = nullptr;
    std::vector<std::string> span;
    for (const auto& entry : manifest.files) {
        const Qwen4Manifest::File& file = entry.second;
        // The output head's file has tiles too, but its unit is global, so the prefix test keeps
        // it out of the span.
        if (!file.tiles || !file.unit.starts_with("layer")) continue;
        span.push_back(root + "/" + file.path);
        // The comparison is strict, so of several files with equal size the first in the
        // manifest's order is kept.
        if (!largest || file.bytes > largest->bytes) largest = &file;
    }
    // Without a layer tile file there is no stride to read at, so the engine goes without a probe.
    if (!largest) return std::nullopt;
    return ChatStorageProbe{root + "/" + largest->path, largest->tiles->tileStride, queueDepth, std::move(span)};
}

}  // namespace

Qwen4ContainerIdentity Qwen4ContainerIdentity::of(const ArtifactRuntimeAuthority& authority) {
    const ArtifactVerificationEvidence& evidence = authority.evidence();
    const std::string& root = authority.rootURL();
    const auto& sources = evidence.index.repositories;
    // The identity holds one repository and one revision, so none, several, or one without a
    // revision is refused. The size test comes first and makes front() valid.
    if (sources.size() != 1 || !sources.front().revision) {
        throw ChatModelFileError(root + "/manifest.json names no single source with a revision");
    }
    if (!evidence.index.tokenizer) throw ChatModelFileError(root + "/manifest.json states no rank file identity");
    return {{sources.front().repoID, *sources.front().revision},
            Qwen4TokenizerFileIdentity{evidence.index.tokenizer->bytes, evidence.index.tokenizer->sha256}};
}

Qwen4RunnerChatEngine::Qwen4RunnerChatEngine(Qwen4RunnerChatEngineOptions options, const Qwen4ChatDialogue& dialogue)
    : DecodeRunnerChatEngine(TurnRunner::eachTurn), options_(std::move(options)), dialogue_(dialogue) {
    // Must come before the lines below, which dereference the authority.
    if (!options_.authority) throw ChatModelFileError(options_.containerRoot + ": the container was not verified");
    identity_ = Qwen4ContainerIdentity::of(*options_.authority);
    // The configuration and manifest are read through the authority, so the values kept here come
    // from the documents that were verified.
    const Qwen4Config config = Qwen4Config::load(readVerifiedText(
        *options_.authority, std::string(Qwen4ProductArtifact::configFile), Qwen4ProductArtifact::configByteLimit));
    vocabularySize_ = config.vocabularySize;
    const Qwen4Manifest manifest = Qwen4Manifest::decode(readVerifiedText(
        *options_.authority, std::string(Qwen4ProductArtifact::manifestFile), Qwen4ProductArtifact::manifestByteLimit));
    probe_ = largestExpertTileProbe(options_.authority->rootURL(), manifest, options_.queueDepth);
    checkOnRunner();
}

std::unique_ptr<RunnerFacade> Qwen4RunnerChatEngine::makeRunner(const std::vector<std::int64_t>* promptIDs) {
    // The ids serve here just as a sign that there is a prompt; the context comes from the
    // dialogue. The dialogue must therefore have rendered this turn's prompt before the runner is
    // made. A null pointer gives a runner with no chat context.
    return std::make_unique<Qwen4DecodeRunner>(settings(promptIDs ? std::optional(dialogue_.context()) : std::nullopt));
}

std::string Qwen4RunnerChatEngine::label() const {
    return "Qwen4 decode runner at " + options_.containerRoot + ", source " + identity_.source.repository + "@" +
           identity_.source.revision + ", local publication " + options_.authority->evidence().repository.repoID + "@" +
           options_.authority->evidence().repository.revision + options_.readsLabel();
}

// Starts from the policy for the given budget and replaces the execution and cache amounts with
// those of the options.
Qwen4MemoryPolicy Qwen4RunnerChatEngine::policy(const Qwen4RunnerChatEngineOptions& options) {
    Qwen4MemoryPolicy policy = Qwen4MemoryPolicy::mac(options.budgetBytes);
    policy.transientExecutionBytes = options.transientExecutionBytes;
    policy.mlxCacheBytes = options.cacheBytes;
    return policy;
}

// Finds a memory plan for the turn or throws a refusal, without creating a runner. It takes the
// census and configuration as arguments, so it can be used before an engine exists.
DocumentPrice Qwen4RunnerChatEngine::refuseByPrice(const Qwen4RunnerChatEngineOptions& options,
                                                   const Qwen4ByteCensus& census, const Qwen4Config& config,
                                                   std::int64_t promptTokens, std::int64_t maximumNewTokens) {
    Qwen4DialLadder ladder{census, config, policy(options), std::nullopt};
    // Matches the same flag in runSettings; if the two differed, the price would describe another
    // run than the one started.
    ladder.cacheBoundedByPass = true;
    // When the holdings can be priced, what is already resident and the process allowance enter
    // the ladder together. Otherwise both keep their initial values. This has to precede the plan,
    // which takes them into account.
    if (const auto held = RunPeakMeter::pricedHoldingsNow(*options.holdings, {}, admissionGrowthBytes)) {
        ladder.residentAtEntryBytes = *held;
        ladder.processAllowanceBytes = Qwen4MemoryPlan::runProcessAllowanceBytes;
    }
    std::int64_t reach = 0;
    // The reach leaves out the last new token: a prompt of 100 tokens with up to 20 new ones
    // reaches 119. A sum beyond 64 bits is refused here, before a wrapped value could get into the
    // plan.
    if (__builtin_add_overflow(promptTokens, maximumNewTokens - 1, &reach)) {
        throw RunError(RunError::PromptNotSupported{"this conversation's positions leave 64 bits"});
    }
    const auto plan = ladder.plan(options.budgetBytes, reach, promptTokens);
    // The refusal receives the same ladder, reach and budget that the search used, so its text can
    // explain this very attempt.
    if (!plan) {
        throw qwen4NoRungRefusal(ladder, Qwen4TurnReach{promptTokens, maximumNewTokens, reach}, options.budgetBytes);
    }
    return DocumentPrice{plan->requiredBudgetBytes(), ladder.residentAtEntryBytes};
}

Qwen4RunSettings Qwen4RunnerChatEngine::settings(std::optional<Qwen4ChatContext> chat) const {
    return runSettings(options_, identity_, options_.authority->evidence().repository, std::move(chat));
}

// Takes its inputs as arguments and reads no engine state, so settings can be made without an
// engine; settings() passes in the members.
Qwen4RunSettings Qwen4RunnerChatEngine::runSettings(const Qwen4RunnerChatEngineOptions& options,
                                                    const Qwen4ContainerIdentity& identity,
                                                    const HuggingFaceRepoRef& publication,
                                                    std::optional<Qwen4ChatContext> chat) {
    Qwen4RunSettings s;
    s.chat = std::move(chat);
    s.policy = policy(options);
    s.cacheBoundedByPass = true;
    // The source is where the weights come from, as the manifest states it, while the publication
    // is the repository recorded in the verification evidence. label() prints both, so they must
    // not be swapped.
    s.source = identity.source;
    s.publication = publication;
    s.stopTokenIDs = Qwen4DecodeRunner::defaultStopTokenIDs();
    s.rankFile = identity.rankFile;
    s.uncachedReads = options.uncachedReads;
    s.logitsObserver = options.logitsObserver;
    s.holdings = options.holdings;
    s.heldConversations = options.heldConversations;
    return s;
}

RunRequest Qwen4RunnerChatEngine::request(const std::vector<std::int64_t>& promptIDs,
                                          std::int64_t maximumNewTokens) const {
    // The authority goes along with its root path, so the request names the container through the
    // same evidence the engine was built on.
    return options_.request(ModelID::qwen4_35bA3b, options_.authority->rootURL(), options_.authority, promptIDs,
                            maximumNewTokens);
}

}  // namespace corvane
