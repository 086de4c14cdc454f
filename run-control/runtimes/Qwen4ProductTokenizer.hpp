// The Qwen4 product tokenizer: the container's shared rank-file tokenizer (checked against the
// container manifest and kept across turns in the runtime settings' cache), the chat's reasoning
// effort, and the identity of the verified artifact it came from.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "catalog/identity/ModelIdentity.hpp"
#include "qwen4/chat/Qwen4HeldConversations.hpp"
#include "qwen4/runner/Qwen4ProductArtifact.hpp"
#include "run-control/runtimes/VerifiedPromptTokenizing.hpp"
#include "runs/contract/RunContract.hpp"
#include "tokenizers/qwen4/Qwen4ChatEncoding.hpp"

namespace corvane {

// One tokenizer kept for the container it was loaded from (its key). Guarded by its own lock; the
// load itself runs outside it, so two concurrent loads may both load and the later store wins.
class Qwen4TokenizerCache {
public:
    std::shared_ptr<const Qwen4Tokenizer> find(const std::string& key) const;
    void store(std::string key, std::shared_ptr<const Qwen4Tokenizer> tokenizer);

private:
    mutable std::mutex lock_;
    std::string key_;
    std::shared_ptr<const Qwen4Tokenizer> tokenizer_;
};

// What a Qwen4 runtime admits: the container's source, the publication it is verified as, and the
// rank file the container must state. The product's values by default; tests pass their own. And
// where its turns keep a conversation's open model between turns and the tokenizer loaded for the
// container (each settings value its own unless one is handed in).
struct Qwen4RuntimeSettings {
    Qwen4ContainerSource source;
    HuggingFaceRepoRef publication;
    Qwen4TokenizerFileIdentity rankFile;
    std::shared_ptr<Qwen4HeldConversations> heldConversations = std::make_shared<Qwen4HeldConversations>();
    std::shared_ptr<Qwen4TokenizerCache> tokenizers = std::make_shared<Qwen4TokenizerCache>();

    static Qwen4RuntimeSettings product();
};

// The settings' cached tokenizer when the container's key matches (after the root is revalidated),
// else the tokenizer loaded and checked against the manifest and stored there. A failed load
// leaves the cache as it was. The authority's and the check's errors pass through.
std::shared_ptr<const Qwen4Tokenizer> loadSharedQwen4Tokenizer(const ArtifactRuntimeAuthority& authority,
                                                               const Qwen4RuntimeSettings& settings);

// "xhigh", "high", "low" or "off"; anything else (or nothing) is off.
Qwen4ReasoningEffort parseQwen4ReasoningEffort(const std::optional<std::string>& text);

class Qwen4ProductTokenizer final : public VerifiedPromptTokenizing {
public:
    // Throws RunError artifactNotReady "Qwen4 tokenizer loading requires complete rooted verification
    // authority" or "the container states no Qwen4 tokenizer"; the shared tokenizer's errors pass through.
    static std::shared_ptr<const Qwen4ProductTokenizer> load(
        const ArtifactReference& artifact, Qwen4ReasoningEffort reasoningEffort,
        const Qwen4RuntimeSettings& settings = Qwen4RuntimeSettings::product());

    // A user turn is a user message; an assistant turn is split at its first "</think>" into
    // reasoning and content. Rendered with the effort and the generation prompt.
    std::vector<std::int64_t> encode(const std::vector<PromptTurn>& turns) const override;
    // Stops before the first of the Qwen4 stop ids.
    std::string decode(const std::vector<std::int64_t>& tokenIDs) const override;
    std::string provenance() const override { return provenance_; }
    bool appliesChatTemplate() const override { return true; }
    const VerifiedTokenizerIdentity& verifiedIdentity() const override { return identity_; }

    Qwen4ReasoningEffort reasoningEffort() const noexcept { return reasoningEffort_; }
    const Qwen4Tokenizer& tokenizer() const noexcept { return *tokenizer_; }
    const std::shared_ptr<const Qwen4Tokenizer>& sharedTokenizer() const noexcept { return tokenizer_; }

    Qwen4ProductTokenizer(VerifiedTokenizerIdentity identity, Qwen4ReasoningEffort reasoningEffort,
                          std::shared_ptr<const Qwen4Tokenizer> tokenizer);

private:
    VerifiedTokenizerIdentity identity_;
    std::string provenance_;
    Qwen4ReasoningEffort reasoningEffort_;
    std::shared_ptr<const Qwen4Tokenizer> tokenizer_;
};

}  // namespace corvane
