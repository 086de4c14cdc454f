// The vocabulary of a DeepSeek artifact's published tokenizer file, shared by the V4 and V4.1
// product tokenizers: read and checked against index.json, sized and controlled as the model's
// configuration says, with the root revalidated at the end.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

// What the model's configuration says the vocabulary must be, and the family's refusals.
struct DeepSeekVocabularyExpectation {
    std::int64_t vocabularySize = 0;
    std::int64_t bosTokenID = 0;
    std::int64_t eosTokenID = 0;
    std::string_view beginningOfSentence;
    std::string_view endOfSentence;
    // Every chat control; their ids end decoding.
    std::vector<std::string_view> controls;
    std::string sizeMismatch;
    std::string controlMismatch;
};

struct DeepSeekPublishedVocabulary {
    DeepSeekV4Vocabulary vocabulary;
    std::set<std::int64_t> terminalTokenIDs;
};

// The published file read within `readLimit` (size and digest against index.json), its license
// proven unchanged, the size and bos/eos checks (RunError artifactNotReady with the expectation's
// sentences), then the root revalidated. The authority's and the vocabulary's errors pass through.
DeepSeekPublishedVocabulary readDeepSeekPublishedVocabulary(const ArtifactRuntimeAuthority& authority,
                                                            const ArtifactTokenizerIdentity& published,
                                                            std::uint64_t readLimit,
                                                            const DeepSeekVocabularyExpectation& expected);

}  // namespace corvane
