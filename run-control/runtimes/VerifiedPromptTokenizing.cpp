/*
 * Holds the shared pieces of a verified tokenizer: an identity checked on creation, its one-line
 * wording, the not-ready error and the cut at a terminal id.
 */
#include "run-control/runtimes/VerifiedPromptTokenizing.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/text/HexDigits.hpp"

namespace corvane {

VerifiedTokenizerIdentity VerifiedTokenizerIdentity::make(ModelID model, std::string artifactRepository,
                                                          std::string artifactRevision, std::string sourceRepository,
                                                          std::string sourceRevision, std::string_view sha256) {
    std::string digest(sha256);
    // The revisions are checked by length alone, the digest by length and characters. The lengths
    // guarantee that provenance() has a full twelve characters to cut from each of them.
    if (artifactRepository.empty() || sourceRepository.empty() || artifactRevision.size() != 40 ||
        sourceRevision.size() != 40 || digest.size() != 64 || containsNonLowercaseHexDigit(digest)) {
        throw std::logic_error(
            "a verified tokenizer identity needs repositories, 40-character revisions and a "
            "64-hex digest");
    }
    return {std::move(model),
            std::move(artifactRepository),
            std::move(artifactRevision),
            std::move(sourceRepository),
            std::move(sourceRevision),
            std::move(digest)};
}

// The result is for display: twelve of 40 or 64 characters are kept, so compare identities with
// operator== and not by this text.
std::string VerifiedTokenizerIdentity::provenance(std::string_view prefix) const {
    return std::string(prefix) + artifactRepository + "@" + artifactRevision.substr(0, 12) + ", tokenizer " +
           sourceRepository + "@" + sourceRevision.substr(0, 12) + ", SHA-256 " + sha256.substr(0, 12) + "\u2026";
}

RunError artifactNotReady(std::string reason) { return RunError(RunError::ArtifactNotReady{std::move(reason)}); }

std::vector<std::int64_t> tokenIDsBeforeTerminal(const std::vector<std::int64_t>& tokenIDs,
                                                 const std::set<std::int64_t>& terminal) {
    const auto end =
        std::find_if(tokenIDs.begin(), tokenIDs.end(), [&](std::int64_t id) { return terminal.contains(id); });
    // With terminal ids 2 and 7, the ids 5, 9, 2, 7 give 5, 9; if the first id is terminal the
    // result is empty.
    return {tokenIDs.begin(), end};
}

}  // namespace corvane
