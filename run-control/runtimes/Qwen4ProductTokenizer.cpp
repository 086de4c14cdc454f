/*
 * Provides the Qwen4 prompt tokenizer in two layers: a heavy vocabulary tokenizer shared through a
 * one-entry cache, and a light wrapper per load that adds the reasoning effort and the verified
 * identity. Loading needs a runtime authority; its artifact key either finds the cached tokenizer,
 * whose binding is then revalidated, or leads to a verified load that is stored for the next call.
 * Encoding maps the turns to chat messages and renders them with the wrapper's effort, while
 * decoding cuts the ids at the first terminal one. The cache has the only mutable state here,
 * behind its lock.
 */
#include "run-control/runtimes/Qwen4ProductTokenizer.hpp"

#include <set>

#include "catalog/publications/PreparedCatalogEntries.hpp"

namespace corvane {

namespace {

const std::set<std::int64_t>& qwen4TerminalTokenIDs() {
    static const std::set<std::int64_t> ids{Qwen4Tokenizer::endOfTextID, Qwen4Tokenizer::imEndID};
    return ids;
}

// Any role but assistant becomes a user message. An assistant text "plan</think>answer" becomes
// content "answer" with reasoning "plan"; the marker itself is dropped, and without one the whole
// text is content. Note the argument order: content first, then reasoning.
Qwen4ChatMessage qwen4MessageOf(const PromptTurn& turn) {
    if (turn.role != Message::Role::assistant) return Qwen4ChatMessage::user(turn.text);
    static constexpr std::string_view thinkingEnd = "</think>";
    const std::size_t end = turn.text.find(thinkingEnd);
    if (end == std::string::npos) return Qwen4ChatMessage::assistant(turn.text);
    return Qwen4ChatMessage::assistant(turn.text.substr(end + thinkingEnd.size()), turn.text.substr(0, end));
}

}  // namespace

Qwen4RuntimeSettings Qwen4RuntimeSettings::product() {
    return {Qwen4ContainerSource::published(),
            {std::string(Qwen4Publication::repository), std::string(Qwen4Publication::revision)},
            Qwen4TokenizerFileIdentity::configured()};
}

std::shared_ptr<const Qwen4Tokenizer> Qwen4TokenizerCache::find(const std::string& key) const {
    const std::lock_guard guard(lock_);
    // Before the first store the key is empty and the pointer null, so even an empty key finds
    // nothing.
    return key == key_ ? tokenizer_ : nullptr;
}

void Qwen4TokenizerCache::store(std::string key, std::shared_ptr<const Qwen4Tokenizer> tokenizer) {
    // Key and tokenizer change under one lock, so find() cannot pair the key of one container with
    // the tokenizer of another. Callers that still hold the replaced tokenizer keep it alive
    // through their own pointers.
    const std::lock_guard guard(lock_);
    key_ = std::move(key);
    tokenizer_ = std::move(tokenizer);
}

std::shared_ptr<const Qwen4Tokenizer> loadSharedQwen4Tokenizer(const ArtifactRuntimeAuthority& authority,
                                                               const Qwen4RuntimeSettings& settings) {
    Qwen4TokenizerCache& cache = *settings.tokenizers;
    std::string key = Qwen4ProductArtifact::artifactKey(authority);
    if (auto cached = cache.find(key)) {
        // A hit skips the verification of the load path, so the binding is checked here before the
        // tokenizer is handed out. If this throws, the entry stays in the cache and the next call
        // checks again.
        authority.validateCurrentBinding();
        return cached;
    }
    auto loaded = std::make_shared<const Qwen4Tokenizer>(Qwen4ProductArtifact::verifyTokenizerIdentity(
        authority, settings.publication.repoID, settings.publication.revision, settings.rankFile, settings.source));
    // Stored only after verification and construction have both succeeded, since an exception from
    // either leaves before this line.
    cache.store(std::move(key), loaded);
    return loaded;
}

Qwen4ReasoningEffort parseQwen4ReasoningEffort(const std::optional<std::string>& text) {
    if (!text) return Qwen4ReasoningEffort::off;
    return qwen4ReasoningEffort(*text).value_or(Qwen4ReasoningEffort::off);
}

// `provenance_` is built from the member `identity_`, not from the parameter, which has been moved
// from by then. This relies on `identity_` being declared before `provenance_` in the class, as
// members are initialised in declaration order.
Qwen4ProductTokenizer::Qwen4ProductTokenizer(VerifiedTokenizerIdentity identity, Qwen4ReasoningEffort reasoningEffort,
                                             std::shared_ptr<const Qwen4Tokenizer> tokenizer)
    : identity_(std::move(identity)),
      provenance_(identity_.provenance("Qwen4 chat, reasoning effort " + std::string(rawValue(reasoningEffort)) +
                                       ", artifact ")),
      reasoningEffort_(reasoningEffort),
      tokenizer_(std::move(tokenizer)) {}

std::shared_ptr<const Qwen4ProductTokenizer> Qwen4ProductTokenizer::load(const ArtifactReference& artifact,
                                                                         Qwen4ReasoningEffort reasoningEffort,
                                                                         const Qwen4RuntimeSettings& settings) {
    if (!artifact.runtimeAuthority) {
        throw artifactNotReady("Qwen4 tokenizer loading requires complete rooted verification authority");
    }
    const ArtifactRuntimeAuthority& authority = *artifact.runtimeAuthority;
    std::shared_ptr<const Qwen4Tokenizer> shared = loadSharedQwen4Tokenizer(authority, settings);
    const ArtifactVerificationEvidence& evidence = authority.evidence();
    if (!evidence.index.tokenizer) throw artifactNotReady("the container states no Qwen4 tokenizer");
    const ArtifactTokenizerIdentity& published = *evidence.index.tokenizer;
    // The identity is taken from the verified evidence, not from the settings; make() throws
    // std::logic_error if a repository is empty or a revision or digest is malformed.
    VerifiedTokenizerIdentity identity =
        VerifiedTokenizerIdentity::make(ModelID::qwen4_35bA3b, evidence.repository.repoID, evidence.repository.revision,
                                        published.sourceRepo, published.sourceRevision, published.sha256);
    return std::make_shared<const Qwen4ProductTokenizer>(std::move(identity), reasoningEffort, std::move(shared));
}

std::vector<std::int64_t> Qwen4ProductTokenizer::encode(const std::vector<PromptTurn>& turns) const {
    Qwen4ChatEncoding encoding;
    for (const PromptTurn& turn : turns) encoding.messages.push_back(qwen4MessageOf(turn));
    encoding.reasoningEffort = reasoningEffort_;
    encoding.addGenerationPrompt = true;
    return encoding.encode(*tokenizer_);
}

std::string Qwen4ProductTokenizer::decode(const std::vector<std::int64_t>& tokenIDs) const {
    return tokenizer_->decode(tokenIDsBeforeTerminal(tokenIDs, qwen4TerminalTokenIDs()));
}

}  // namespace corvane
