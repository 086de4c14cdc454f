#include "run-control/runtimes/DeepSeekV4ProductTokenizer.hpp"

#include "catalog/identity/HubReferenceRules.hpp"
#include "catalog/publications/RetainedPublications.hpp"
#include "run-control/runtimes/DeepSeekPublishedVocabulary.hpp"
#include "run-control/runtimes/PublishedArtifactFile.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

namespace {

bool v4IdentityNamesSource(const std::string& repository, const std::string& revision,
                           const ArtifactSourceRepo& source) {
    return equalIgnoringCase(repository, source.repoID) && source.revision == revision;
}

// The model, the publication's repository at a pinned revision, and a compatible index.
bool v4ArtifactIsThePublication(const ArtifactVerificationEvidence& evidence) {
    return evidence.model == ModelID::deepseekV4Flash &&
           equalIgnoringCase(evidence.repository.repoID, DeepSeekV4ProductTokenizer::publicationRepository) &&
           isFortyHexCommit(evidence.repository.revision) && isCompatibleDeepSeekV4Index(evidence.index);
}

const ArtifactRuntimeAuthority& v4Authority(const ArtifactReference& artifact, const char* refusal) {
    if (!artifact.runtimeAuthority) throw artifactNotReady(refusal);
    return *artifact.runtimeAuthority;
}

}  // namespace

bool isCompatibleDeepSeekV4Index(const ArtifactIndexIdentity& index) {
    if (index.shape != ArtifactIndexShape::singleSourceUnits) return false;
    if (index.relationship != "byte-preserving repack") return false;
    if (!index.declaredFileCount || *index.declaredFileCount < 1) return false;
    if (!index.declaredBytes || *index.declaredBytes == 0) return false;
    if (index.repositories.size() != 1) return false;
    const ArtifactSourceRepo& source = index.repositories.front();
    if (!equalIgnoringCase(source.repoID, DeepSeekV4ProductTokenizer::sourceRepository)) return false;
    if (!source.revision || !isFortyHexCommit(*source.revision)) return false;
    if (!index.tokenizer || !index.configuration) return false;
    return v4IdentityNamesSource(index.tokenizer->sourceRepo, index.tokenizer->sourceRevision, source) &&
           v4IdentityNamesSource(index.configuration->sourceRepo, index.configuration->sourceRevision, source);
}

DeepSeekV4Config DeepSeekV4ProductTokenizer::loadConfiguration(const ArtifactReference& artifact) {
    const ArtifactRuntimeAuthority& authority =
        v4Authority(artifact, "DeepSeek V4 configuration loading requires rooted verification authority");
    const ArtifactVerificationEvidence& evidence = authority.evidence();
    if (!v4ArtifactIsThePublication(evidence) || !evidence.index.configuration) {
        throw artifactNotReady("the verified artifact does not publish a supported DeepSeek V4 configuration");
    }
    const ArtifactConfigurationIdentity& published = *evidence.index.configuration;
    return DeepSeekV4Config::fromData(textOf(readPublishedArtifactFile(authority, published.file, published.bytes,
                                                                       published.sha256, configurationReadLimit)));
}

std::shared_ptr<const DeepSeekV4ProductTokenizer> DeepSeekV4ProductTokenizer::load(const ArtifactReference& artifact) {
    const ArtifactRuntimeAuthority& authority =
        v4Authority(artifact, "DeepSeek V4 tokenizer loading requires complete rooted verification authority");
    const ArtifactVerificationEvidence& evidence = authority.evidence();
    if (!v4ArtifactIsThePublication(evidence) || evidence.index.repositories.empty() ||
        !evidence.index.repositories.front().revision || !evidence.index.tokenizer) {
        throw artifactNotReady("the verified artifact does not publish a supported DeepSeek V4 chat identity");
    }
    const DeepSeekV4Config configuration = loadConfiguration(artifact);
    const ArtifactTokenizerIdentity& published = *evidence.index.tokenizer;
    DeepSeekVocabularyExpectation expected{
        configuration.vocabularySize,
        configuration.bosTokenID,
        configuration.eosTokenID,
        tokenString(DeepSeekV4ChatControl::beginningOfSentence),
        tokenString(DeepSeekV4ChatControl::endOfSentence),
        {},
        "the V4 tokenizer and model configuration declare different vocabulary sizes",
        "the V4 chat controls do not match config.json bos/eos token ids"};
    for (const DeepSeekV4ChatControl control : allDeepSeekV4ChatControls)
        expected.controls.push_back(tokenString(control));
    DeepSeekPublishedVocabulary read =
        readDeepSeekPublishedVocabulary(authority, published, tokenizerReadLimit, expected);

    const ArtifactSourceRepo& source = evidence.index.repositories.front();
    VerifiedTokenizerIdentity identity = VerifiedTokenizerIdentity::make(
        ModelID::deepseekV4Flash, evidence.repository.repoID, evidence.repository.revision, source.repoID,
        *source.revision, published.sha256);
    return std::make_shared<const DeepSeekV4ProductTokenizer>(std::move(identity), std::move(read.vocabulary),
                                                              std::move(read.terminalTokenIDs));
}

DeepSeekV4ProductTokenizer::DeepSeekV4ProductTokenizer(VerifiedTokenizerIdentity identity,
                                                       DeepSeekV4Vocabulary vocabulary,
                                                       std::set<std::int64_t> terminalTokenIDs)
    : identity_(std::move(identity)),
      provenance_(identity_.provenance("DeepSeek V4 no-thinking chat, artifact ")),
      vocabulary_(std::move(vocabulary)),
      terminalTokenIDs_(std::move(terminalTokenIDs)) {}

std::vector<std::int64_t> DeepSeekV4ProductTokenizer::encode(const std::vector<PromptTurn>& turns) const {
    const StoredReplyVocabulary replies = deepSeekStoredReplyVocabulary(
        vocabulary_, terminalTokenIDs_, [this](const std::vector<std::int64_t>& ids) { return decode(ids); });
    return encodeDeepSeekTurns<DeepSeekV4ChatTemplate, DeepSeekV4NoThinkingChatPrompt, DeepSeekV4ChatControl>(
        turns, vocabulary_, replies);
}

std::string DeepSeekV4ProductTokenizer::decode(const std::vector<std::int64_t>& tokenIDs) const {
    return vocabulary_.decode(tokenIDsBeforeTerminal(tokenIDs, terminalTokenIDs_));
}

}  // namespace corvane
