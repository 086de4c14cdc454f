// The chat engine over the Qwen4 decode runner (chat/runner-engine/DecodeRunnerChatEngine.hpp): a
// container folder verified by the chat as it stands and admitted under the local publication name
// it pins, by its own digests (source, configuration and rank file as its manifest states them), run
// with a stated small memory policy. Each turn runs on a runner of its own that carries the
// dialogue's chat context, so a turn continues the held state of the previous one when the history
// matches. The chat's tokenizer is the container's own rank file (Qwen4ContainerDocuments).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/identity/ModelIdentity.hpp"
#include "chat/DocumentPrice.hpp"
#include "chat/RunnerChatOptions.hpp"
#include "chat/runner-engine/DecodeRunnerChatEngine.hpp"
#include "qwen4/run/Qwen4DecodeRunner.hpp"
#include "qwen4/terminal-chat/Qwen4ChatDialogue.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

// What a verified container states of itself: the checkpoint it repacks and its rank file's
// identity. Throws ChatModelFileError when the evidence's index names no single source with a
// revision or no rank file.
struct Qwen4ContainerIdentity {
    Qwen4ContainerSource source;
    Qwen4TokenizerFileIdentity rankFile;

    static Qwen4ContainerIdentity of(const ArtifactRuntimeAuthority& authority);
};

struct Qwen4RunnerChatEngineOptions : RunnerChatBasics {
    // The container folder and the authority over exactly that folder.
    std::string containerRoot;
    std::shared_ptr<const ArtifactRuntimeAuthority> authority;
    // The stated policy's transient execution allowance and buffer-cache allowance.
    std::uint64_t transientExecutionBytes = 32ull << 20;
    std::uint64_t cacheBytes = 32ull << 20;
    // The storage anchor's queue depth.
    std::int64_t queueDepth = 4;
    // Where the chat's turns keep its open model between turns.
    std::shared_ptr<Qwen4HeldConversations> heldConversations = std::make_shared<Qwen4HeldConversations>();
};

class Qwen4RunnerChatEngine final : public DecodeRunnerChatEngine {
public:
    // Reads the source and the rank file's identity from the authority's manifest, and asks a
    // runner to validate a one-id request, so that a budget below the minimum or an authority
    // that does not bind the folder is refused here with the runner's error. The dialogue gives
    // each turn's chat context and must outlive the engine.
    Qwen4RunnerChatEngine(Qwen4RunnerChatEngineOptions options, const Qwen4ChatDialogue& dialogue);

    std::string label() const override;
    std::int64_t vocabularySize() const override { return vocabularySize_; }
    std::optional<ChatStorageProbe> storageProbe() const override { return probe_; }

    Qwen4RunSettings settings(std::optional<Qwen4ChatContext> chat) const;
    // The chat's run settings for a container of `identity` verified under `publication`: the
    // stated policy of the options' budget, the read path and logits observer. The application's
    // window runs a local Qwen4 copy with the same settings.
    static Qwen4RunSettings runSettings(const Qwen4RunnerChatEngineOptions& options,
                                        const Qwen4ContainerIdentity& identity, const HuggingFaceRepoRef& publication,
                                        std::optional<Qwen4ChatContext> chat);
    // The stated policy of a run under the options' budget.
    static Qwen4MemoryPolicy policy(const Qwen4RunnerChatEngineOptions& options);
    // Throws the run's own refusal when no rung of the run's ladder holds a turn that feeds
    // `promptTokens` ids (no held state) and a reply of up to `maximumNewTokens` under the options'
    // budget, priced as the run prices it (the container's census and configuration, with what the
    // process holds and the run's process allowance), without a file read. What the process holds
    // when the run prices the turn is what it holds now and what the verification and the
    // container's admission add to it (their code, the verified evidence, the opened manifest),
    // bounded by admissionGrowthBytes; so a turn the run would refuse is refused here, before the
    // verification reads a weight byte. Returns the admitted price.
    static constexpr std::uint64_t admissionGrowthBytes = 2ull << 20;
    static DocumentPrice refuseByPrice(const Qwen4RunnerChatEngineOptions& options, const Qwen4ByteCensus& census,
                                       const Qwen4Config& config, std::int64_t promptTokens,
                                       std::int64_t maximumNewTokens);
    RunRequest request(const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) const override;

    // The local publication name the chat verifies a container under.
    static constexpr const char* localPublicationName = "corvane-local/qwen4-container";

private:
    // A turn's runner carries the chat context of the dialogue's current turn (its last
    // promptIDsWith); the check's runner has none.
    std::unique_ptr<RunnerFacade> makeRunner(const std::vector<std::int64_t>* promptIDs) override;

    Qwen4RunnerChatEngineOptions options_;
    const Qwen4ChatDialogue& dialogue_;
    Qwen4ContainerIdentity identity_;
    std::int64_t vocabularySize_ = 0;
    std::optional<ChatStorageProbe> probe_;
};

}  // namespace corvane
