/*
 * Decides whether an index describes a known V4.1 release and builds the configuration and chat
 * tokenizer of an artifact that passes. The release test has three layers: the index itself, then
 * the repository and revision it is published under, then the model it was verified as. Loading a
 * tokenizer runs the gate, loads the configuration, which runs the gate again for callers that
 * need it alone, and then reads the vocabulary against the configuration's numbers. Failed release
 * tests give an empty result, while failed loads throw.
 */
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

// The release the verified artifact publishes, for the model it was verified as.
std::optional<DeepSeekV41Release> v41PublishedRelease(const ArtifactVerificationEvidence& evidence) {
    // An artifact verified as another model is turned away even when its index would match a
    // release.
    if (evidence.model != ModelID::deepseekV41Flash) return std::nullopt;
    return deepSeekV41Release(evidence.index, evidence.repository.repoID, evidence.repository.revision);
}

}  // namespace

std::optional<DeepSeekV41Release> deepSeekV41Release(const ArtifactIndexIdentity& index) {
    // The order matters: `front()` needs a repository in the list, so the single-source test has
    // to come first and cut the condition short.
    if (!isSingleSourceRepack(index) || !index.repositories.front().revision) return std::nullopt;
    const ArtifactSourceRepo& source = index.repositories.front();
    auto release = DeepSeekV41Release::matching(source.repoID, *source.revision);
    // A matching release is not enough on its own; the revision must also be a full commit, so a
    // movable name such as "main" never passes.
    if (!release || !isFortyHexCommit(*source.revision)) return std::nullopt;
    if (!identitiesNameSource(index, source)) return std::nullopt;
    return release;
}

std::optional<DeepSeekV41Release> deepSeekV41Release(const ArtifactIndexIdentity& index, std::string_view repository,
                                                     std::string_view revision) {
    if (!isFortyHexCommit(revision)) return std::nullopt;
    auto release = deepSeekV41Release(index);
    // This compares the repository the repack is published in, not the source repository that the
    // index names and the other overload checks. Of the publishing revision only the form counts
    // here.
    if (!release || !equalIgnoringCase(release->publicationRepository, repository)) return std::nullopt;
    return release;
}

bool isCompatibleDeepSeekV41Index(const ArtifactIndexIdentity& index) { return deepSeekV41Release(index).has_value(); }

bool DeepSeekV41ProductTokenizer::isAPublishedRelease(const ArtifactVerificationEvidence& evidence) {
    return v41PublishedRelease(evidence).has_value();
}

DeepSeekV41Config DeepSeekV41ProductTokenizer::loadConfiguration(const ArtifactReference& artifact,
                                                                 const PublicationGate& gate) {
    // Every read below goes through the authority, so without one there is nothing to load from.
    if (!artifact.runtimeAuthority) {
        throw artifactNotReady("DeepSeek V4.1 configuration loading requires rooted verification authority");
    }
    const ArtifactRuntimeAuthority& authority = *artifact.runtimeAuthority;
    const ArtifactVerificationEvidence& evidence = authority.evidence();
    // The gate does not have to look at the configuration identity, so its presence is tested here
    // before it is dereferenced.
    if (!gate(evidence) || !evidence.index.configuration) {
        throw artifactNotReady("the verified artifact does not publish a supported DeepSeek V4.1 configuration");
    }
    const ArtifactConfigurationIdentity& published = *evidence.index.configuration;
    const std::vector<std::uint8_t> configuration =
        readPublishedArtifactFile(authority, published.file, published.bytes, published.sha256, documentReadLimit);
    // The index document is parsed for the name of the arguments file, so it has to be read before
    // that file can be.
    const DeepSeekV41ArtifactIndex index =
        DeepSeekV41ArtifactIndex::load(readVerifiedText(authority, "index.json", indexReadLimit));
    const std::string arguments = readVerifiedText(authority, index.argumentsFile, documentReadLimit);
    return DeepSeekV41Config::fromData(arguments, textOf(configuration));
}

std::shared_ptr<const DeepSeekV41ProductTokenizer> DeepSeekV41ProductTokenizer::load(const ArtifactReference& artifact,
                                                                                     const PublicationGate& gate) {
    if (!artifact.runtimeAuthority) {
        throw artifactNotReady("DeepSeek V4.1 tokenizer loading requires complete rooted verification authority");
    }
    const ArtifactRuntimeAuthority& authority = *artifact.runtimeAuthority;
    const ArtifactVerificationEvidence& evidence = authority.evidence();
    // A caller's own gate may accept an index without a repository, revision or tokenizer, so
    // these are tested here as well. The empty test must stay ahead of `front()`.
    if (!gate(evidence) || evidence.index.repositories.empty() || !evidence.index.repositories.front().revision ||
        !evidence.index.tokenizer) {
        throw artifactNotReady("the verified artifact does not publish a supported DeepSeek V4.1 chat identity");
    }
    // Comes before the vocabulary, because its size and its bos and eos ids are what the
    // vocabulary is checked against. The caller's gate is passed on; falling back to the default
    // one would refuse a local copy that the caller's gate accepts.
    const DeepSeekV41Config configuration = loadConfiguration(artifact, gate);
    // The two sentences travel with the expected numbers, so a mismatch found by shared code is
    // still reported in V4.1 terms.
    DeepSeekVerifiedVocabulary verified = readDeepSeekVerifiedVocabulary(
        authority, ModelID::deepseekV41Flash, tokenizerReadLimit,
        deepSeekVocabularyExpectation(configuration.vocabularySize, configuration.bosTokenID, configuration.eosTokenID,
                                      allDeepSeekV41ChatControls,
                                      "the V4.1 tokenizer and model configuration declare different vocabulary sizes",
                                      "the V4.1 chat controls do not match the configuration's bos/eos token ids"));
    return std::make_shared<const DeepSeekV41ProductTokenizer>(
        std::move(verified.identity), std::move(verified.read.vocabulary), std::move(verified.read.terminalTokenIDs));
}

// Public because `std::make_shared` in `load` has to reach it. It checks nothing itself, so
// identity, vocabulary and terminal ids must already belong together.
DeepSeekV41ProductTokenizer::DeepSeekV41ProductTokenizer(VerifiedTokenizerIdentity identity,
                                                         DeepSeekV4Vocabulary vocabulary,
                                                         std::set<std::int64_t> terminalTokenIDs)
    : DeepSeekVerifiedTokenizer(std::move(identity), "DeepSeek V4.1 no-thinking chat, artifact ", std::move(vocabulary),
                                std::move(terminalTokenIDs)) {}

// The template, prompt and control types must be of one family, as the shared encoder reads the
// template's segments as these controls. For user, assistant and user turns, the one stored
// reply's ids go in before the first end-of-sentence control, and the prompt ends ready for a new
// reply.
std::vector<std::int64_t> DeepSeekV41ProductTokenizer::encode(const std::vector<PromptTurn>& turns) const {
    return encodeDeepSeekTurns<DeepSeekV41ChatTemplate, DeepSeekV41NoThinkingChatPrompt, DeepSeekV41ChatControl>(
        turns, vocabulary(), storedReplies());
}

}  // namespace corvane
