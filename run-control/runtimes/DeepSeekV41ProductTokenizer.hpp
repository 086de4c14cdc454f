// The DeepSeek V4.1 Flash prompt tokenizer of a verified artifact that publishes a known V4.1
// release: the release gate, the two configuration documents and "tokenizer.json" read through the
// runtime authority and checked against index.json, the vocabulary checked against the
// configuration (size, bos and eos), the V4.1 no-thinking chat template, and decoding that stops
// before the first chat control.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "deepseek-v41/runner/DeepSeekV41Release.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "run-control/runtimes/DeepSeekVerifiedTokenizer.hpp"
#include "runs/contract/RunContract.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"
#include "verification/evidence/ArtifactVerificationEvidence.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"

namespace corvane {

// The release an index publishes: single-source units, relationship "byte-preserving repack",
// declared files at least 1 and bytes not 0, exactly one source repository at a 40 lower-case hex
// revision naming a known release, and tokenizer and configuration identities naming that source
// (repository ignoring case, revision exactly). None otherwise.
std::optional<DeepSeekV41Release> deepSeekV41Release(const ArtifactIndexIdentity& index);
// The same, published under `repository` (ignoring case) at a 40 lower-case hex `revision`.
std::optional<DeepSeekV41Release> deepSeekV41Release(const ArtifactIndexIdentity& index, std::string_view repository,
                                                     std::string_view revision);
bool isCompatibleDeepSeekV41Index(const ArtifactIndexIdentity& index);

class DeepSeekV41ProductTokenizer final : public DeepSeekVerifiedTokenizer {
public:
    // Which verified artifacts publish the V4.1 chat identity: a published release verified as
    // V4.1 (isAPublishedRelease), or another gate for a local copy the application verified
    // against its own record.
    using PublicationGate = std::function<bool(const ArtifactVerificationEvidence&)>;
    static bool isAPublishedRelease(const ArtifactVerificationEvidence& evidence);

    static constexpr std::uint64_t tokenizerReadLimit = 33'554'432;
    static constexpr std::uint64_t documentReadLimit = 1'048'576;
    static constexpr std::uint64_t indexReadLimit = 8'388'608;

    // Throws RunError artifactNotReady with the refusal's sentence, or the authority's, the read's,
    // the configuration's or the vocabulary's error. The root is revalidated last.
    static std::shared_ptr<const DeepSeekV41ProductTokenizer> load(const ArtifactReference& artifact,
                                                                   const PublicationGate& gate = isAPublishedRelease);
    // Both configuration documents: "config.json" as index.json publishes it, and the arguments file
    // the index names (read through the authority, which is its only check).
    static DeepSeekV41Config loadConfiguration(const ArtifactReference& artifact,
                                               const PublicationGate& gate = isAPublishedRelease);

    std::vector<std::int64_t> encode(const std::vector<PromptTurn>& turns) const override;

    DeepSeekV41ProductTokenizer(VerifiedTokenizerIdentity identity, DeepSeekV4Vocabulary vocabulary,
                                std::set<std::int64_t> terminalTokenIDs);
};

}  // namespace corvane
