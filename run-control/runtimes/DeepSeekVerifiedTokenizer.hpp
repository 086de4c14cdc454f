// What the V4 and V4.1 product tokenizers share: the index checks both publications pass (one
// source repository repacked byte for byte, whose tokenizer and configuration identities name that
// source), the published vocabulary read and checked with the tokenizer's verified identity, and a
// tokenizer over that vocabulary that decodes up to the first chat control. Each family keeps its
// own gate, configuration and chat template.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "run-control/runtimes/DeepSeekPublishedVocabulary.hpp"
#include "run-control/runtimes/VerifiedPromptTokenizing.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

// Single-source units, relationship "byte-preserving repack", declared files at least 1, declared
// bytes not 0 and exactly one source repository.
bool isSingleSourceRepack(const ArtifactIndexIdentity& index);
// The index's tokenizer and configuration identities are both present and name `source`
// (repository ignoring case, revision exactly).
bool identitiesNameSource(const ArtifactIndexIdentity& index, const ArtifactSourceRepo& source);

// The family's expectation of its vocabulary: the configuration's size and bos/eos ids, the chat
// controls' strings, and the family's two refusals.
template <typename Control, std::size_t count>
DeepSeekVocabularyExpectation deepSeekVocabularyExpectation(std::int64_t vocabularySize, std::int64_t bosTokenID,
                                                            std::int64_t eosTokenID,
                                                            const std::array<Control, count>& controls,
                                                            std::string sizeMismatch, std::string controlMismatch) {
    DeepSeekVocabularyExpectation expected{vocabularySize,
                                           bosTokenID,
                                           eosTokenID,
                                           tokenString(Control::beginningOfSentence),
                                           tokenString(Control::endOfSentence),
                                           {},
                                           std::move(sizeMismatch),
                                           std::move(controlMismatch)};
    for (const Control control : controls) expected.controls.push_back(tokenString(control));
    return expected;
}

struct DeepSeekVerifiedVocabulary {
    VerifiedTokenizerIdentity identity;
    DeepSeekPublishedVocabulary read;
};

// The artifact's published tokenizer read within `readLimit` and checked against `expected` (see
// readDeepSeekPublishedVocabulary), with the identity of `model`'s tokenizer: the artifact's
// repository and revision, its one source at its revision, and the tokenizer file's digest. The
// caller has checked that the index holds a tokenizer identity and a source with a revision.
DeepSeekVerifiedVocabulary readDeepSeekVerifiedVocabulary(const ArtifactRuntimeAuthority& authority, ModelID model,
                                                          std::uint64_t readLimit,
                                                          const DeepSeekVocabularyExpectation& expected);

// A verified DeepSeek tokenizer: its identity, the provenance line "<prefix><identity>", and the
// vocabulary whose chat controls end decoding. The family encodes with its chat template.
class DeepSeekVerifiedTokenizer : public VerifiedPromptTokenizing {
public:
    std::string decode(const std::vector<std::int64_t>& tokenIDs) const override;
    std::string provenance() const override { return provenance_; }
    bool appliesChatTemplate() const override { return true; }
    const VerifiedTokenizerIdentity& verifiedIdentity() const override { return identity_; }

    const DeepSeekV4Vocabulary& vocabulary() const noexcept { return vocabulary_; }
    const std::set<std::int64_t>& terminalTokenIDs() const noexcept { return terminalTokenIDs_; }

protected:
    DeepSeekVerifiedTokenizer(VerifiedTokenizerIdentity identity, const std::string& provenancePrefix,
                              DeepSeekV4Vocabulary vocabulary, std::set<std::int64_t> terminalTokenIDs);
    // How a stored reply re-enters this tokenizer's prompts.
    StoredReplyVocabulary storedReplies() const;

private:
    VerifiedTokenizerIdentity identity_;
    std::string provenance_;
    DeepSeekV4Vocabulary vocabulary_;
    std::set<std::int64_t> terminalTokenIDs_;
};

}  // namespace corvane
