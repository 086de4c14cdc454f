// Whether an artifact's tokenizer and its model configuration agree, as a runner's admission
// requires before it runs them together: every chat control declared, the same vocabulary size,
// and beginning and end of sentence at the configuration's bos and eos.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

struct SentenceControlIDs {
    std::int64_t beginning = 0;
    std::int64_t end = 0;
};

// Looks every control of `controls` up in `vocabulary` (whose refusal of a missing one passes
// through) and returns the beginning- and end-of-sentence ids.
template <typename Vocabulary, typename Controls>
SentenceControlIDs sentenceControlIDs(const Vocabulary& vocabulary, const Controls& controls) {
    SentenceControlIDs ids;
    using Control = typename Controls::value_type;
    for (const Control control : controls) {
        const std::int64_t id = vocabulary.structuralTokenID(tokenString(control));
        if (control == Control::beginningOfSentence) ids.beginning = id;
        if (control == Control::endOfSentence) ids.end = id;
    }
    return ids;
}

// Throws RunError artifactNotReady "the <family> tokenizer and model config declare different
// vocabulary sizes", else "the <family> tokenizer controls do not match config bos/eos token ids".
void requireTokenizerAgreement(const std::string& family, std::int64_t tokenizerVocabularySize,
                               const SentenceControlIDs& controls, std::int64_t configVocabularySize,
                               std::int64_t bosTokenID, std::int64_t eosTokenID);

}  // namespace corvane
