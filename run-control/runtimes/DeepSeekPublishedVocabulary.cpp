/*
 * Turns a published tokenizer file into a vocabulary with the set of ids that end decoding, and
 * adapts a vocabulary to the needs of stored replies. The read goes from the published identity
 * through the size and control checks to a last check of the binding, and a failure on the way
 * throws, so no partial result is returned. The adapter's closures hold the vocabulary by
 * reference, so it must outlive the value they are returned in.
 */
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
    // The license is opened only for its identity check; its text is not used here.
    authority.openFile(published.license)->validateCurrentIdentity();

    DeepSeekV4Vocabulary vocabulary(textOf(contents));
    if (vocabulary.vocabularySize() != expected.vocabularySize) throw artifactNotReady(expected.sizeMismatch);
    std::set<std::int64_t> terminal;
    for (const std::string_view control : expected.controls) terminal.insert(vocabulary.structuralTokenID(control));
    if (vocabulary.structuralTokenID(expected.beginningOfSentence) != expected.bosTokenID ||
        vocabulary.structuralTokenID(expected.endOfSentence) != expected.eosTokenID) {
        throw artifactNotReady(expected.controlMismatch);
    }
    // Comes after the file reads, so the binding is confirmed for what was read and not just
    // before it.
    authority.validateCurrentBinding();
    return {std::move(vocabulary), std::move(terminal)};
}

StoredReplyVocabulary deepSeekStoredReplyVocabulary(
    const DeepSeekV4Vocabulary& vocabulary, std::set<std::int64_t> terminalTokenIDs,
    std::function<std::string(const std::vector<std::int64_t>&)> decode) {
    StoredReplyVocabulary out;
    out.decode = std::move(decode);
    out.terminalTokenIDs = std::move(terminalTokenIDs);
    // With 100 base tokens, id 99 is ordinary unless it is an added token, while -1 and 100 never
    // are.
    out.isOrdinary = [&vocabulary](std::int64_t id) {
        return id >= 0 && id < vocabulary.baseTokenCount() && !vocabulary.isAddedToken(id);
    };
    // Finds the marker that starts earliest in the text, whatever the order of the added tokens.
    // Markers found at 7 and then at 3 give the one at 3; at equal positions the one listed first
    // stays. The returned view points into the caller's text, which must outlive it.
    out.firstControlMarker = [&vocabulary](std::string_view text) -> std::optional<std::string_view> {
        std::optional<std::string_view> first;
        for (const std::string& content : vocabulary.addedTokenContents()) {
            const std::size_t at = text.find(content);
            if (at != std::string_view::npos && (!first || at < static_cast<std::size_t>(first->data() - text.data())))
                first = text.substr(at, content.size());
        }
        return first;
    };
    out.encodeOrdinary = [&vocabulary](std::string_view text) { return vocabulary.encode(text); };
    return out;
}

}  // namespace corvane
