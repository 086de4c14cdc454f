/*
 * Decides whether a verified artifact may act as DeepSeek V4 and turns its published files into a
 * tokenizer. Loading runs in a fixed order: authority, gate, configuration, then the vocabulary,
 * which is checked against values taken from that configuration. The gate is a parameter, so the
 * loaders test for themselves the optional index fields they go on to dereference. Refusals raised
 * here are artifactNotReady errors, while errors from the reads and parsers pass through
 * unchanged.
 */
#include "run-control/runtimes/DeepSeekV4ProductTokenizer.hpp"

#include "catalog/identity/HubReferenceRules.hpp"
#include "catalog/publications/RetainedPublications.hpp"
#include "run-control/runtimes/DeepSeekPublishedVocabulary.hpp"
#include "run-control/runtimes/PublishedArtifactFile.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

namespace {

// Returns a reference to the authority the artifact holds, so the result must not be used after
// the artifact lets go of it. The refusal text comes from the caller, which lets the error say
// which load was refused.
const ArtifactRuntimeAuthority& v4Authority(const ArtifactReference& artifact, const char* refusal) {
    if (!artifact.runtimeAuthority) throw artifactNotReady(refusal);
    return *artifact.runtimeAuthority;
}

}  // namespace

// The model, the publication's repository at a pinned revision, and a compatible index.
bool DeepSeekV4ProductTokenizer::isThePublication(const ArtifactVerificationEvidence& evidence) {
    return evidence.model == ModelID::deepseekV4Flash &&
           equalIgnoringCase(evidence.repository.repoID, DeepSeekV4ProductTokenizer::publicationRepository) &&
           isFortyHexCommit(evidence.repository.revision) && isCompatibleDeepSeekV4Index(evidence.index);
}

bool isCompatibleDeepSeekV4Index(const ArtifactIndexIdentity& index) {
    // Has to come first: it establishes that there is exactly one repository, which the front()
    // call below relies on.
    if (!isSingleSourceRepack(index)) return false;
    const ArtifactSourceRepo& source = index.repositories.front();
    if (!equalIgnoringCase(source.repoID, DeepSeekV4ProductTokenizer::sourceRepository)) return false;
    // A source without a revision is refused before the optional is dereferenced, so a floating
    // source never passes.
    if (!source.revision || !isFortyHexCommit(*source.revision)) return false;
    return identitiesNameSource(index, source);
}

DeepSeekV4Config DeepSeekV4ProductTokenizer::loadConfiguration(const ArtifactReference& artifact,
                                                               const PublicationGate& gate) {
    const ArtifactRuntimeAuthority& authority =
        v4Authority(artifact, "DeepSeek V4 configuration loading requires rooted verification authority");
    const ArtifactVerificationEvidence& evidence = authority.evidence();
    // A caller's own gate need not look at the configuration identity, so its presence is tested
    // here before the dereference below.
    if (!gate(evidence) || !evidence.index.configuration) {
        throw artifactNotReady("the verified artifact does not publish a supported DeepSeek V4 configuration");
    }
    const ArtifactConfigurationIdentity& published = *evidence.index.configuration;
    // The size and digest come from the index, while configurationReadLimit bounds the read
    // independently of what the index declares.
    return DeepSeekV4Config::fromData(textOf(readPublishedArtifactFile(authority, published.file, published.bytes,
                                                                       published.sha256, configurationReadLimit)));
}

std::shared_ptr<const DeepSeekV4ProductTokenizer> DeepSeekV4ProductTokenizer::load(const ArtifactReference& artifact,
                                                                                   const PublicationGate& gate) {
    const ArtifactRuntimeAuthority& authority =
        v4Authority(artifact, "DeepSeek V4 tokenizer loading requires complete rooted verification authority");
    const ArtifactVerificationEvidence& evidence = authority.evidence();
    // The order matters: empty() guards front(), and together with the tokenizer test this meets
    // the preconditions of readDeepSeekVerifiedVocabulary, which dereferences all three without
    // checking.
    if (!gate(evidence) || evidence.index.repositories.empty() || !evidence.index.repositories.front().revision ||
        !evidence.index.tokenizer) {
        throw artifactNotReady("the verified artifact does not publish a supported DeepSeek V4 chat identity");
    }
    // Runs the same gate a second time on the same evidence. It must precede the vocabulary read,
    // whose expected size and bos/eos ids come from this configuration.
    const DeepSeekV4Config configuration = loadConfiguration(artifact, gate);
    DeepSeekVerifiedVocabulary verified = readDeepSeekVerifiedVocabulary(
        authority, ModelID::deepseekV4Flash, tokenizerReadLimit,
        deepSeekVocabularyExpectation(configuration.vocabularySize, configuration.bosTokenID, configuration.eosTokenID,
                                      allDeepSeekV4ChatControls,
                                      "the V4 tokenizer and model configuration declare different vocabulary sizes",
                                      "the V4 chat controls do not match config.json bos/eos token ids"));
    return std::make_shared<const DeepSeekV4ProductTokenizer>(
        std::move(verified.identity), std::move(verified.read.vocabulary), std::move(verified.read.terminalTokenIDs));
}

DeepSeekV4ProductTokenizer::DeepSeekV4ProductTokenizer(VerifiedTokenizerIdentity identity,
                                                       DeepSeekV4Vocabulary vocabulary,
                                                       std::set<std::int64_t> terminalTokenIDs)
    : DeepSeekVerifiedTokenizer(std::move(identity), "DeepSeek V4 no-thinking chat, artifact ", std::move(vocabulary),
                                std::move(terminalTokenIDs)) {}

// The shared encoder gets the V4 template, prompt and control types as template arguments. Passing
// storedReplies() lets earlier replies go through the stored-reply path with this tokenizer's own
// vocabulary and terminal ids.
std::vector<std::int64_t> DeepSeekV4ProductTokenizer::encode(const std::vector<PromptTurn>& turns) const {
    return encodeDeepSeekTurns<DeepSeekV4ChatTemplate, DeepSeekV4NoThinkingChatPrompt, DeepSeekV4ChatControl>(
        turns, vocabulary(), storedReplies());
}

}  // namespace corvane
