/*
 * Gates, loads and runs the Kimi K3 tokenizer for the raw and the coded container. Loading goes
 * from evidence to bytes to vocabulary, and each stage is checked before the next uses it:
 * identity gate, declared size, digest, then token count. Encoding renders the chat template with
 * empty replies and splices the stored reply ids into the resulting segments, so replies keep
 * their own tokens. Decoding and the stored-reply vocabulary share one set of terminal ids.
 */
#include "run-control/runtimes/K3ProductTokenizer.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <variant>

#include "catalog/publications/PreparedCatalogEntries.hpp"
#include "catalog/publications/RetainedPublications.hpp"
#include "hub/digests/FileDigestComputer.hpp"
#include "platform/types/Overloaded.hpp"
#include "tokenizers/k3/K3ChatTemplate.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

namespace {

constexpr std::string_view k3Format = "quantized_tile_container";
constexpr std::string_view k3Relationship = "byte_preserving_repack";
constexpr std::string_view k3RankFileName = "tiktoken.model";
constexpr std::int64_t k3CodedFormatVersion = 2;

// Makes raw and coded exclusive. Version 2 passes only as coded and an absent version only as raw,
// while an index with version 1 or 3 passes as neither. An empty optional compares unequal to the
// number, so the coded case needs no separate presence test.
bool k3ContainerVersionMatches(const ArtifactIndexIdentity& index, bool coded) {
    return coded ? index.codedFormatVersion == k3CodedFormatVersion : !index.codedFormatVersion.has_value();
}

bool k3FormatAndRelationshipMatch(const ArtifactIndexIdentity& index) {
    return index.format == k3Format && index.relationship == k3Relationship;
}

bool k3PublishesTokenizerSource(const ArtifactIndexIdentity& index) {
    return index.tokenizer && equalIgnoringCase(index.tokenizer->sourceRepo, K3ProductTokenizer::sourceRepository);
}

// The identity gate of the loader: model, repository by container kind, format, relationship and
// the tokenizer's source.
bool k3ArtifactPassesTokenizerGate(const ArtifactVerificationEvidence& evidence, bool coded) {
    // The model must agree with the requested container, so evidence for a raw artifact cannot
    // load through the coded path or the other way round.
    if (evidence.model != (coded ? ModelID::kimiK3Coded : ModelID::kimiK3)) return false;
    if (!k3ContainerVersionMatches(evidence.index, coded)) return false;
    const std::string& repository = evidence.repository.repoID;
    // Coded repositories are judged by the catalog's own rule, whereas the raw repository must
    // equal the one constant exactly, including case.
    if (coded ? !PreparedCatalogEntries::isCodedKimiK3Repository(repository)
              : repository != K3ProductTokenizer::rawRepository) {
        return false;
    }
    return k3FormatAndRelationshipMatch(evidence.index) && k3PublishesTokenizerSource(evidence.index);
}

}  // namespace

bool isCompatibleK3Index(const ArtifactIndexIdentity& index, bool coded) {
    if (!k3ContainerVersionMatches(index, coded)) return false;
    if (index.shape != ArtifactIndexShape::singleSourceTotals) return false;
    if (!k3FormatAndRelationshipMatch(index)) return false;
    if (!index.declaredFileCount || *index.declaredFileCount < 1) return false;
    if (!index.declaredBytes || *index.declaredBytes == 0) return false;
    // One matching repository among several is enough, unlike the DeepSeek gate, which insists on
    // exactly one source.
    const bool namesSource = std::any_of(index.repositories.begin(), index.repositories.end(), [](const auto& repo) {
        return equalIgnoringCase(repo.repoID, K3ProductTokenizer::sourceRepository);
    });
    // k3PublishesTokenizerSource has to stand before the file comparison, because it proves the
    // tokenizer identity is present before it is dereferenced.
    return namesSource && k3PublishesTokenizerSource(index) && index.tokenizer->file == k3RankFileName;
}

std::shared_ptr<const K3ProductTokenizer> K3ProductTokenizer::load(const ArtifactReference& artifact, bool coded) {
    if (!artifact.runtimeAuthority) {
        throw artifactNotReady("K3 tokenizer loading requires complete rooted verification authority");
    }
    const ArtifactRuntimeAuthority& authority = *artifact.runtimeAuthority;
    const ArtifactVerificationEvidence& evidence = authority.evidence();
    if (!k3ArtifactPassesTokenizerGate(evidence, coded)) {
        throw artifactNotReady("the verified artifact does not publish a Kimi K3 tokenizer identity");
    }
    // Present for sure at this point, since the gate refuses an index without a tokenizer
    // identity.
    const ArtifactTokenizerIdentity& published = *evidence.index.tokenizer;

    // Declared outside the block so the bytes survive it while both file handles are released
    // before hashing and parsing begin.
    std::vector<std::uint8_t> contents;
    {
        const auto rankFile = authority.openFile(published.file);
        const auto license = authority.openFile(published.license);
        // The license text is never read here, but loading still depends on it: the file must open
        // and its identity must validate.
        license->validateCurrentIdentity();
        // Compared before reading, so a size that disagrees with the index is refused without
        // loading the contents.
        if (rankFile->expectedSizeBytes() != published.bytes) {
            throw artifactNotReady("the tokenizer index declares " + std::to_string(published.bytes) +
                                   " bytes, but the verified file has " +
                                   std::to_string(rankFile->expectedSizeBytes()));
        }
        contents = rankFile->readAll(rankFileReadLimit);
    }
    // A view into contents, not a copy, so contents must stay unchanged while the digest and the
    // vocabulary are computed from it.
    const std::string_view text(reinterpret_cast<const char*>(contents.data()), contents.size());
    // Must precede parsing, so that the vocabulary parser receives only bytes matching the
    // published digest.
    if (sha256Hex(text) != published.sha256) {
        throw artifactNotReady("the tokenizer SHA-256 does not match the identity published by index.json");
    }
    TikTokenVocabulary vocabulary(text);
    // A matching digest shows these are the published bytes, not that they form the expected
    // vocabulary, hence the separate count. The splitter is required as well, so its absence is
    // reported at load rather than during a chat.
    if (vocabulary.baseTokenCount() != rankedTokenCount || !vocabulary.isSplitterAvailable()) {
        throw artifactNotReady("the verified tokenizer does not have Kimi K3's 163,584 + 256 vocabulary");
    }
    VerifiedTokenizerIdentity identity = VerifiedTokenizerIdentity::make(
        coded ? ModelID::kimiK3Coded : ModelID::kimiK3, evidence.repository.repoID, evidence.repository.revision,
        published.sourceRepo, published.sourceRevision, published.sha256);
    return std::make_shared<const K3ProductTokenizer>(std::move(identity), std::move(vocabulary));
}

// The provenance line and the terminal ids are computed from members, not from the moved-from
// parameters, so identity_ and vocabulary_ must be declared before the members that use them.
K3ProductTokenizer::K3ProductTokenizer(VerifiedTokenizerIdentity identity, TikTokenVocabulary vocabulary)
    : identity_(std::move(identity)),
      provenance_(identity_.provenance("Kimi K3 no-thinking chat, artifact ")),
      vocabulary_(std::move(vocabulary)),
      terminalTokenIDs_{vocabulary_.controlTokenID(K3SpecialToken::endOfSequence),
                        vocabulary_.controlTokenID(K3SpecialToken::endOfMessage),
                        vocabulary_.controlTokenID(K3SpecialToken::close)} {}

std::vector<std::int64_t> K3ProductTokenizer::encode(const std::vector<PromptTurn>& turns) const {
    // The template sees every reply as empty, so each reply's response element renders as its
    // opening (open, "response", separator) straight followed by its closing; the reply's own ids go
    // in between. User text still passes the template's marker refusal.
    K3NoThinkingChatPrompt prompt;
    prompt.addAssistantGenerationPrefix = true;
    std::vector<std::vector<std::int64_t>> replies;
    // Built at the first reply only, so a conversation holding just user turns never constructs
    // it.
    std::optional<StoredReplyVocabulary> replyVocabulary;
    for (const PromptTurn& turn : turns) {
        if (turn.role == Message::Role::user) {
            prompt.messages.emplace_back(K3ChatRole::user, turn.text);
        } else {
            // Each turn that is not a user turn adds one empty message and one entry in replies.
            // Keeping the two in step is what lets the splice below match replies to response
            // openings by order alone.
            prompt.messages.emplace_back(K3ChatRole::assistant, std::string());
            if (!replyVocabulary) replyVocabulary = storedReplyVocabulary();
            replies.push_back(storedReplyTokenIDs(turn, *replyVocabulary));
        }
    }
    const std::vector<K3ChatEncodingSegment> segments = prompt.segments();
    std::vector<std::int64_t> ids;
    std::size_t reply = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // Text segments go through ordinary encoding, and control ids enter from this loop only
        // for K3SpecialToken segments. Text that spells a control marker is therefore not turned
        // into that control here.
        std::visit(Overloaded{[&](const std::string& t) {
                                  const auto encoded = vocabulary_.encodeOrdinary(t);
                                  ids.insert(ids.end(), encoded.begin(), encoded.end());
                              },
                              [&](K3SpecialToken token) { ids.push_back(vocabulary_.controlTokenID(token)); }},
                   segments[i]);
        // Recognises the end of a response opening by its last three segments. Checking the
        // neighbours keeps a plain text segment "response" from counting on its own, and i >= 2
        // keeps the look-back inside the vector.
        const bool opensResponse = i >= 2 && segments[i] == K3ChatEncodingSegment(K3SpecialToken::separator) &&
                                   segments[i - 1] == K3ChatEncodingSegment(std::string("response")) &&
                                   segments[i - 2] == K3ChatEncodingSegment(K3SpecialToken::open);
        // For a user turn, a reply with ids 7, 8 and another user turn, the first opening is
        // followed by 7, 8 and reply becomes 1. Any later opening then finds no stored reply left
        // and gets nothing inserted, which leaves it free for the answer to be generated.
        if (opensResponse && reply < replies.size()) {
            ids.insert(ids.end(), replies[reply].begin(), replies[reply].end());
            ++reply;
        }
    }
    return ids;
}

// The decode and encodeOrdinary callbacks capture this, so the result must not outlive the
// tokenizer; encode keeps it within a single call.
StoredReplyVocabulary K3ProductTokenizer::storedReplyVocabulary() const {
    StoredReplyVocabulary out;
    out.decode = [this](const std::vector<std::int64_t>& ids) { return decode(ids); };
    out.terminalTokenIDs = terminalTokenIDs_;
    // Ordinary ids form the half-open range from 0 to the base token count. With the 163,584
    // ranked tokens named in load's refusal, 163,583 is ordinary and 163,584 is not; negative ids
    // are rejected too.
    const std::int64_t ordinaryEnd = vocabulary_.baseTokenCount();
    out.isOrdinary = [ordinaryEnd](std::int64_t id) { return id >= 0 && id < ordinaryEnd; };
    out.firstControlMarker = [](std::string_view text) { return firstK3ControlMarker(text); };
    out.encodeOrdinary = [this](std::string_view text) { return vocabulary_.encodeOrdinary(text); };
    return out;
}

// Stops before the first end-of-sequence, end-of-message or close token, so neither that token nor
// anything after it reaches the text.
std::string K3ProductTokenizer::decode(const std::vector<std::int64_t>& tokenIDs) const {
    return vocabulary_.decode(tokenIDsBeforeTerminal(tokenIDs, terminalTokenIDs_));
}

}  // namespace corvane
