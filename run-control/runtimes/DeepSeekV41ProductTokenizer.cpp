#include "run-control/runtimes/DeepSeekV41ProductTokenizer.hpp"

#include "catalog/identity/HubReferenceRules.hpp"
#include "catalog/publications/RetainedPublications.hpp"
#include "deepseek-v41/artifact/DeepSeekV41ArtifactIndex.hpp"
#include "run-control/runtimes/DeepSeekPublishedVocabulary.hpp"
#include "run-control/runtimes/PublishedArtifactFile.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"
#include "verification/runtime/RecordedDocument.hpp"

namespace corvane {

namespace {

bool v41IdentityNamesSource(const std::string& repository, const std::string& revision,
                            const ArtifactSourceRepo& source) {
    return equalIgnoringCase(repository, source.repoID) && source.revision == revision;
}

// The release the verified artifact publishes, for the model it was verified as.
std::optional<DeepSeekV41Release> v41PublishedRelease(const ArtifactVerificationEvidence& evidence) {
    if (evidence.model != ModelID::deepseekV41Flash) return std::nullopt;
    return deepSeekV41Release(evidence.index, evidence.repository.repoID, evidence.repository.revision);
}

}  // namespace

std::optional<DeepSeekV41Release> deepSeekV41Release(const ArtifactIndexIdentity& index) {
    if (index.shape != ArtifactIndexShape::singleSourceUnits) return std::nullopt;
    if (index.relationship != "byte-preserving repack") return std::nullopt;
    if (!index.declaredFileCount || *index.declaredFileCount < 1) return std::nullopt;
    if (!index.declaredBytes || *index.declaredBytes == 0) return std::nullopt;
    if (index.repositories.size() != 1 || !index.repositories.front().revision) return std::nullopt;
    const ArtifactSourceRepo& source = index.repositories.front();
    auto release = DeepSeekV41Release::matching(source.repoID, *source.revision);
    if (!release || !isFortyHexCommit(*source.revision)) return std::nullopt;
    if (!index.tokenizer || !index.configuration) return std::nullopt;
    if (!v41IdentityNamesSource(index.tokenizer->sourceRepo, index.tokenizer->sourceRevision, source) ||
        !v41IdentityNamesSource(index.configuration->sourceRepo, index.configuration->sourceRevision, source)) {
        return std::nullopt;
    }
    return release;
}

std::optional<DeepSeekV41Release> deepSeekV41Release(const ArtifactIndexIdentity& index, std::string_view repository,
                                                     std::string_view revision) {
    if (!isFortyHexCommit(revision)) return std::nullopt;
    auto release = deepSeekV41Release(index);
    if (!release || !equalIgnoringCase(release->publicationRepository, repository)) return std::nullopt;
    return release;
}

bool isCompatibleDeepSeekV41Index(const ArtifactIndexIdentity& index) { return deepSeekV41Release(index).has_value(); }

DeepSeekV41Config DeepSeekV41ProductTokenizer::loadConfiguration(const ArtifactReference& artifact) {
    if (!artifact.runtimeAuthority) {
        throw artifactNotReady("DeepSeek V4.1 configuration loading requires rooted verification authority");
    }
    const ArtifactRuntimeAuthority& authority = *artifact.runtimeAuthority;
    const ArtifactVerificationEvidence& evidence = authority.evidence();
    if (!v41PublishedRelease(evidence) || !evidence.index.configuration) {
        throw artifactNotReady("the verified artifact does not publish a supported DeepSeek V4.1 configuration");
    }
    const ArtifactConfigurationIdentity& published = *evidence.index.configuration;
    const std::vector<std::uint8_t> configuration =
        readPublishedArtifactFile(authority, published.file, published.bytes, published.sha256, documentReadLimit);
    const DeepSeekV41ArtifactIndex index =
        DeepSeekV41ArtifactIndex::load(readVerifiedText(authority, "index.json", indexReadLimit));
    const std::string arguments = readVerifiedText(authority, index.argumentsFile, documentReadLimit);
    return DeepSeekV41Config::fromData(arguments, textOf(configuration));
}

std::shared_ptr<const DeepSeekV41ProductTokenizer> DeepSeekV41ProductTokenizer::load(
    const ArtifactReference& artifact) {
    if (!artifact.runtimeAuthority) {
        throw artifactNotReady("DeepSeek V4.1 tokenizer loading requires complete rooted verification authority");
    }
    const ArtifactRuntimeAuthority& authority = *artifact.runtimeAuthority;
    const ArtifactVerificationEvidence& evidence = authority.evidence();
    if (!v41PublishedRelease(evidence) || evidence.index.repositories.empty() ||
        !evidence.index.repositories.front().revision || !evidence.index.tokenizer) {
        throw artifactNotReady("the verified artifact does not publish a supported DeepSeek V4.1 chat identity");
    }
    const DeepSeekV41Config configuration = loadConfiguration(artifact);
    const ArtifactTokenizerIdentity& published = *evidence.index.tokenizer;
    DeepSeekVocabularyExpectation expected{
        configuration.vocabularySize,
        configuration.bosTokenID,
        configuration.eosTokenID,
        tokenString(DeepSeekV41ChatControl::beginningOfSentence),
        tokenString(DeepSeekV41ChatControl::endOfSentence),
        {},
        "the V4.1 tokenizer and model configuration declare different vocabulary sizes",
        "the V4.1 chat controls do not match the configuration's bos/eos token ids"};
    for (const DeepSeekV41ChatControl control : allDeepSeekV41ChatControls)
        expected.controls.push_back(tokenString(control));
    DeepSeekPublishedVocabulary read =
        readDeepSeekPublishedVocabulary(authority, published, tokenizerReadLimit, expected);

    const ArtifactSourceRepo& source = evidence.index.repositories.front();
    VerifiedTokenizerIdentity identity = VerifiedTokenizerIdentity::make(
        ModelID::deepseekV41Flash, evidence.repository.repoID, evidence.repository.revision, source.repoID,
        *source.revision, published.sha256);
    return std::make_shared<const DeepSeekV41ProductTokenizer>(std::move(identity), std::move(read.vocabulary),
                                                               std::move(read.terminalTokenIDs));
}

DeepSeekV41ProductTokenizer::DeepSeekV41ProductTokenizer(VerifiedTokenizerIdentity identity,
                                                         DeepSeekV4Vocabulary vocabulary,
                                                         std::set<std::int64_t> terminalTokenIDs)
    : identity_(std::move(identity)),
      provenance_(identity_.provenance("DeepSeek V4.1 no-thinking chat, artifact ")),
      vocabulary_(std::move(vocabulary)),
      terminalTokenIDs_(std::move(terminalTokenIDs)) {}

std::vector<std::int64_t> DeepSeekV41ProductTokenizer::encode(const std::vector<PromptTurn>& turns) const {
    const StoredReplyVocabulary replies = deepSeekStoredReplyVocabulary(
        vocabulary_, terminalTokenIDs_, [this](const std::vector<std::int64_t>& ids) { return decode(ids); });
    return encodeDeepSeekTurns<DeepSeekV41ChatTemplate, DeepSeekV41NoThinkingChatPrompt, DeepSeekV41ChatControl>(
        turns, vocabulary_, replies);
}

std::string DeepSeekV41ProductTokenizer::decode(const std::vector<std::int64_t>& tokenIDs) const {
    return vocabulary_.decode(tokenIDsBeforeTerminal(tokenIDs, terminalTokenIDs_));
}

}  // namespace corvane
