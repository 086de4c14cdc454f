/*
 * Compares figures the caller has already read from the tokenizer and the configuration; it loads
 * nothing itself.
 */
#include "runners/admission/TokenizerAgreement.hpp"

#include "runs/contract/RunError.hpp"

namespace corvane {

void requireTokenizerAgreement(const std::string& family, std::int64_t tokenizerVocabularySize,
                               const SentenceControlIDs& controls, std::int64_t configVocabularySize,
                               std::int64_t bosTokenID, std::int64_t eosTokenID) {
    // Tested first, so differing sizes are reported even when the ids differ too.
    if (tokenizerVocabularySize != configVocabularySize) {
        throw RunError(RunError::ArtifactNotReady{"the " + family +
                                                  " tokenizer and model config declare different vocabulary sizes"});
    }
    // One differing id is enough to refuse. An id left at its default 0 is compared like any
    // other.
    if (controls.beginning != bosTokenID || controls.end != eosTokenID) {
        throw RunError(
            RunError::ArtifactNotReady{"the " + family + " tokenizer controls do not match config bos/eos token ids"});
    }
}

}  // namespace corvane
