// The DeepSeek V4 Flash prompt tokenizer of the verified V4 publication: the artifact's identity
// gate, "config.json" and "tokenizer.json" read through the runtime authority and checked against
// index.json, the vocabulary checked against the configuration (size, bos and eos), the V4
// no-thinking chat template, and decoding that stops before the first chat control.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "run-control/runtimes/DeepSeekVerifiedTokenizer.hpp"
#include "runs/contract/RunContract.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"
#include "verification/evidence/ArtifactVerificationEvidence.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"

namespace corvane {

// Single-source units, relationship "byte-preserving repack", declared files at least 1 and bytes
// not 0; exactly one source repository, "deepseek-ai/DeepSeek-V4-Flash-0731" (ignoring case) at a
// 40 lower-case hex revision; tokenizer and configuration identities naming that repository
// (ignoring case) and revision (exactly).
bool isCompatibleDeepSeekV4Index(const ArtifactIndexIdentity& index);

class DeepSeekV4ProductTokenizer final : public DeepSeekVerifiedTokenizer {
public:
    static constexpr std::string_view publicationRepository = "selvarek/DeepSeek-V4-Flash-0731-corvane";
    static constexpr std::string_view sourceRepository = "deepseek-ai/DeepSeek-V4-Flash-0731";
    static constexpr std::uint64_t tokenizerReadLimit = 33'554'432;
    static constexpr std::uint64_t configurationReadLimit = 1'048'576;

    // Which verified artifacts publish the V4 chat identity: the publication at a pinned revision
    // with a compatible index (isThePublication), or another gate for a local copy of V4 that the
    // application verified against its own record.
    using PublicationGate = std::function<bool(const ArtifactVerificationEvidence&)>;
    static bool isThePublication(const ArtifactVerificationEvidence& evidence);

    // Throws RunError artifactNotReady with the refusal's sentence, or the authority's, the read's,
    // the configuration's or the vocabulary's error. The root is revalidated last.
    static std::shared_ptr<const DeepSeekV4ProductTokenizer> load(const ArtifactReference& artifact,
                                                                  const PublicationGate& gate = isThePublication);
    // The configuration the artifact publishes, read and checked the same way.
    static DeepSeekV4Config loadConfiguration(const ArtifactReference& artifact,
                                              const PublicationGate& gate = isThePublication);

    std::vector<std::int64_t> encode(const std::vector<PromptTurn>& turns) const override;

    DeepSeekV4ProductTokenizer(VerifiedTokenizerIdentity identity, DeepSeekV4Vocabulary vocabulary,
                               std::set<std::int64_t> terminalTokenIDs);
};

}  // namespace corvane
