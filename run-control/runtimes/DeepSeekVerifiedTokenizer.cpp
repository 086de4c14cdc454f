/*
 * Holds the index checks, the vocabulary read and the decoding shared by the DeepSeek product
 * tokenizers. A family first passes its index through isSingleSourceRepack and
 * identitiesNameSource, then obtains an identity and vocabulary together from
 * readDeepSeekVerifiedVocabulary, and finally hands both to the base class constructor. The
 * terminal ids stored there serve decode as well as the stored-reply vocabulary, so both stop at
 * the same tokens.
 */
#include "run-control/runtimes/DeepSeekVerifiedTokenizer.hpp"

#include <utility>

#include "catalog/identity/HubReferenceRules.hpp"

namespace corvane {

namespace {

// An absent source revision compares unequal to any string, so it fails without a separate test.
// Case matters for the revision only: "Org/Repo" matches "org/repo", but revision "AB" does not
// match "ab".
bool identityNamesSource(const std::string& repository, const std::string& revision, const ArtifactSourceRepo& source) {
    return equalIgnoringCase(repository, source.repoID) && source.revision == revision;
}

}  // namespace

bool isSingleSourceRepack(const ArtifactIndexIdentity& index) {
    if (index.shape != ArtifactIndexShape::singleSourceUnits) return false;
    if (index.relationship != "byte-preserving repack") return false;
    if (!index.declaredFileCount || *index.declaredFileCount < 1) return false;
    if (!index.declaredBytes || *index.declaredBytes == 0) return false;
    return index.repositories.size() == 1;
}

bool identitiesNameSource(const ArtifactIndexIdentity& index, const ArtifactSourceRepo& source) {
    // Both identities are needed, and this test also guards the dereferences below.
    if (!index.tokenizer || !index.configuration) return false;
    return identityNamesSource(index.tokenizer->sourceRepo, index.tokenizer->sourceRevision, source) &&
           identityNamesSource(index.configuration->sourceRepo, index.configuration->sourceRevision, source);
}

DeepSeekVerifiedVocabulary readDeepSeekVerifiedVocabulary(const ArtifactRuntimeAuthority& authority, ModelID model,
                                                          std::uint64_t readLimit,
                                                          const DeepSeekVocabularyExpectation& expected) {
    const ArtifactVerificationEvidence& evidence = authority.evidence();
    const ArtifactTokenizerIdentity& published = *evidence.index.tokenizer;
    // Read and checked before the identity is built, so a vocabulary that fails its expectation
    // never gets a verified identity.
    DeepSeekPublishedVocabulary read = readDeepSeekPublishedVocabulary(authority, published, readLimit, expected);
    const ArtifactSourceRepo& source = evidence.index.repositories.front();
    VerifiedTokenizerIdentity identity =
        VerifiedTokenizerIdentity::make(model, evidence.repository.repoID, evidence.repository.revision, source.repoID,
                                        *source.revision, published.sha256);
    return {std::move(identity), std::move(read)};
}

// Relies on identity_ being declared before provenance_: the provenance line is made from the
// member, since the parameter has already been moved from.
DeepSeekVerifiedTokenizer::DeepSeekVerifiedTokenizer(VerifiedTokenizerIdentity identity,
                                                     const std::string& provenancePrefix,
                                                     DeepSeekV4Vocabulary vocabulary,
                                                     std::set<std::int64_t> terminalTokenIDs)
    : identity_(std::move(identity)),
      provenance_(identity_.provenance(provenancePrefix)),
      vocabulary_(std::move(vocabulary)),
      terminalTokenIDs_(std::move(terminalTokenIDs)) {}

// Cuts the ids at the first terminal one and decodes the rest. With terminal id 1, the ids 5, 6,
// 1, 7 decode as 5, 6, so what follows the terminal is dropped too.
std::string DeepSeekVerifiedTokenizer::decode(const std::vector<std::int64_t>& tokenIDs) const {
    return vocabulary_.decode(tokenIDsBeforeTerminal(tokenIDs, terminalTokenIDs_));
}

// The decode callback captures this, so the returned value must not outlive the tokenizer.
StoredReplyVocabulary DeepSeekVerifiedTokenizer::storedReplies() const {
    return deepSeekStoredReplyVocabulary(vocabulary_, terminalTokenIDs_,
                                         [this](const std::vector<std::int64_t>& ids) { return decode(ids); });
}

}  // namespace corvane
