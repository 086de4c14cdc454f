// The Kimi K3 prompt tokenizer of a verified raw or coded K3 artifact: the artifact's identity
// gate, the "tiktoken.model" rank file read through the runtime authority and checked against
// the size and SHA-256 that index.json publishes, the K3 no-thinking chat template, and decoding
// that stops before the first end-of-sequence, end-of-message or close control.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "run-control/runtimes/StoredReplyEncoding.hpp"
#include "run-control/runtimes/VerifiedPromptTokenizing.hpp"
#include "runs/contract/RunContract.hpp"
#include "tokenizers/k3/TikTokenVocabulary.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"

namespace corvane {

// Whether an index identity is a K3 container this product runs: coded format version exactly 2
// when coded, none when raw; single-source totals; format "quantized_tile_container" and
// relationship "byte_preserving_repack"; declared files at least 1 and bytes not 0; a source
// repository "moonshotai/Kimi-K3" (ignoring case); its "tiktoken.model" tokenizer identity.
bool isCompatibleK3Index(const ArtifactIndexIdentity& index, bool coded);

class K3ProductTokenizer final : public VerifiedPromptTokenizing {
public:
    // The mergeable ranks of the K3 vocabulary (its 256 control ids follow them).
    static constexpr std::int64_t rankedTokenCount = 163'584;
    // The largest rank file read.
    static constexpr std::uint64_t rankFileReadLimit = 16'777'216;
    static constexpr std::string_view rawRepository = "selvarek/Kimi-K3-corvane";
    static constexpr std::string_view sourceRepository = "moonshotai/Kimi-K3";

    // Throws RunError artifactNotReady with the refusal's sentence, or the authority's, the file
    // read's or the rank file parser's error. Opens the rank file and the license only after the
    // identity gate passes; nothing stays open afterwards.
    static std::shared_ptr<const K3ProductTokenizer> load(const ArtifactReference& artifact, bool coded);

    // A stored reply enters as its ordinary ids (see storedReplyTokenIDs); user text that spells a
    // control marker is refused.
    std::vector<std::int64_t> encode(const std::vector<PromptTurn>& turns) const override;
    std::string decode(const std::vector<std::int64_t>& tokenIDs) const override;
    std::string provenance() const override { return provenance_; }
    bool appliesChatTemplate() const override { return true; }
    const VerifiedTokenizerIdentity& verifiedIdentity() const override { return identity_; }

    const TikTokenVocabulary& vocabulary() const noexcept { return vocabulary_; }
    const std::set<std::int64_t>& terminalTokenIDs() const noexcept { return terminalTokenIDs_; }

    K3ProductTokenizer(VerifiedTokenizerIdentity identity, TikTokenVocabulary vocabulary);

private:
    StoredReplyVocabulary storedReplyVocabulary() const;

    VerifiedTokenizerIdentity identity_;
    std::string provenance_;
    TikTokenVocabulary vocabulary_;
    std::set<std::int64_t> terminalTokenIDs_;
};

}  // namespace corvane
