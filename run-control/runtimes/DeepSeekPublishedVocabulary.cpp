#include "run-control/runtimes/DeepSeekPublishedVocabulary.hpp"

#include "run-control/runtimes/PublishedArtifactFile.hpp"
#include "run-control/runtimes/VerifiedPromptTokenizing.hpp"

namespace corvane {

DeepSeekPublishedVocabulary readDeepSeekPublishedVocabulary(const ArtifactRuntimeAuthority& authority,
                                                            const ArtifactTokenizerIdentity& published,
                                                            std::uint64_t readLimit,
                                                            const DeepSeekVocabularyExpectation& expected) {
    const std::vector<std::uint8_t> contents =
        readPublishedArtifactFile(authority, published.file, published.bytes, published.sha256, readLimit);
    authority.openFile(published.license)->validateCurrentIdentity();

    DeepSeekV4Vocabulary vocabulary(textOf(contents));
    if (vocabulary.vocabularySize() != expected.vocabularySize) throw artifactNotReady(expected.sizeMismatch);
    std::set<std::int64_t> terminal;
    for (const std::string_view control : expected.controls) terminal.insert(vocabulary.structuralTokenID(control));
    if (vocabulary.structuralTokenID(expected.beginningOfSentence) != expected.bosTokenID ||
        vocabulary.structuralTokenID(expected.endOfSentence) != expected.eosTokenID) {
        throw artifactNotReady(expected.controlMismatch);
    }
    authority.validateCurrentBinding();
    return {std::move(vocabulary), std::move(terminal)};
}

}  // namespace corvane
