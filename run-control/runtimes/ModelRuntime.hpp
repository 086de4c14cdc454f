// The runtimes of the model products by model id: what each runner can do, which artifacts can
// serve it, and the per-turn preparation of a verified tokenizer, a ready runner and the limits a
// run request needs (dial inputs, layer count, working reserve, prompt and response ceilings).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "conversations/documents/Conversation.hpp"
#include "qwen4/runner/Qwen4DialLadder.hpp"
#include "run-control/runtimes/VerifiedPromptTokenizing.hpp"
#include "runs/contract/RunContract.hpp"
#include "runs/memory/ArtifactCensus.hpp"
#include "runs/memory/DeepSeekArtifactProfile.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"

namespace corvane {

// What the inspection of one verified artifact yields; every field is optional per family.
struct PreparedArtifactRuntimeInspection {
    using WorkingSetReserve = std::function<std::uint64_t(std::int64_t promptTokens, std::int64_t maximumNewTokens)>;
    using ResponseTokenCeiling = std::function<std::int64_t(std::uint64_t budgetBytes, std::int64_t promptTokens)>;

    std::optional<ArtifactCensus> census;
    // The DeepSeek memory dial's input.
    std::optional<DeepSeekV4MemoryDialInputs::ArtifactProfile> deepSeekLadder;
    // The Qwen4 memory dial's rungs.
    std::optional<Qwen4DialLadder> qwen4Ladder;
    // The number of layers a pass walks.
    std::optional<std::int64_t> progressLayerCount;
    // Bytes the run needs besides the pinned weights; may throw.
    WorkingSetReserve workingSetReserveBytes;
    // The largest prompt in tokens the model accepts.
    std::optional<std::int64_t> promptTokenCeiling;
    // The largest number of new tokens that fit a budget after a prompt; may throw.
    ResponseTokenCeiling responseTokenCeiling;
};

// What a runner factory receives besides the conversation.
struct RunnerContext {
    std::shared_ptr<const PromptTokenizing> tokenizer;
    std::optional<std::filesystem::path> sessionFile;
};

// One turn's runtime: the tokenizer and runner are shared with whoever holds it; the limits are
// the inspection's, unchanged.
struct PreparedModelRuntime {
    std::shared_ptr<const PromptTokenizing> tokenizer;
    std::shared_ptr<RunnerFacade> runner;
    std::optional<ArtifactCensus> artifactCensus;
    std::optional<DeepSeekV4MemoryDialInputs::ArtifactProfile> deepSeekLadder;
    std::optional<Qwen4DialLadder> qwen4Ladder;
    std::optional<std::int64_t> progressLayerCount;
    PreparedArtifactRuntimeInspection::WorkingSetReserve workingSetReserveBytes;
    std::optional<std::int64_t> promptTokenCeiling;
    PreparedArtifactRuntimeInspection::ResponseTokenCeiling responseTokenCeiling;
};

// The three operations of one family that the shared preparation calls, in this order.
struct ProductRuntimeOperations {
    std::function<std::shared_ptr<const VerifiedPromptTokenizing>(const ArtifactReference&, const Conversation&)>
        loadTokenizer;
    std::function<PreparedArtifactRuntimeInspection(const ArtifactReference&)> inspectArtifact;
    // Returns one of the product runners.
    std::function<std::shared_ptr<RunnerFacade>(const Conversation&, const RunnerContext&)> makeRunner;
};

struct ModelRuntime {
    enum class Trust { verified };
    using Preparation =
        std::function<PreparedModelRuntime(const ArtifactReference& artifact, const Conversation& conversation,
                                           const std::optional<std::filesystem::path>& sessionFile)>;

    RunnerCapabilities capabilities;
    Trust trust = Trust::verified;
    // Whether an artifact of this index identity can serve the model; reads no file.
    std::function<bool(const ArtifactIndexIdentity&)> artifactCompatibility;
    // Throws RunError.
    Preparation preparation;
    // For a runtime that keeps a conversation's state between its turns (an open model): lets go of
    // it unless it is the named conversation's, and lets go of one conversation's. Absent when the
    // runtime keeps none.
    std::function<void(const std::optional<std::string>& keepingConversationID)> releaseHeldState;
    std::function<void(const std::string& conversationID)> forgetConversation;
};

// Tokenizer first (its model must be `model`), then the inspection, then the runner; a failure of
// any step is thrown as it is and keeps nothing of the earlier steps.
PreparedModelRuntime prepareProductRuntime(const ProductRuntimeOperations& operations, const ModelID& model,
                                           const ArtifactReference& artifact, const Conversation& conversation,
                                           const std::optional<std::filesystem::path>& sessionFile);

// A runtime whose preparation is prepareProductRuntime over `operations`, expecting the model of
// `capabilities`.
ModelRuntime makeProductModelRuntime(RunnerCapabilities capabilities,
                                     std::function<bool(const ArtifactIndexIdentity&)> artifactCompatibility,
                                     ProductRuntimeOperations operations);

struct ProductModelRuntimeProvider {
    ModelID model;
    std::function<ModelRuntime()> makeRuntime;
};

class ModelRuntimeRegistry {
public:
    ModelRuntimeRegistry() = default;
    // Makes every provider's runtime in order. A runtime whose capabilities name another model than
    // its provider, or a repeated model, is a programming error (std::logic_error).
    explicit ModelRuntimeRegistry(const std::vector<ProductModelRuntimeProvider>& providers);
    // Makes the provider's runtime and puts it in place of the model's (added when the model had
    // none). A pointer to the model's former runtime no longer holds; what a turn copied out of it
    // stays valid. Same check as the constructor's.
    void replace(const ProductModelRuntimeProvider& provider);

    const std::map<ModelID, ModelRuntime>& runtimes() const noexcept { return runtimes_; }
    // Absent for a model without a provider.
    const ModelRuntime* runtime(const ModelID& model) const;
    // Before a turn of `model` for `conversationID`: every runtime lets go of the state it keeps,
    // except `model`'s for that conversation.
    void releaseHeldStateBefore(const ModelID& model, const std::string& conversationID) const;
    // A deleted conversation's state goes from every runtime.
    void forgetConversation(const std::string& conversationID) const;

private:
    std::map<ModelID, ModelRuntime> runtimes_;
};

}  // namespace corvane
