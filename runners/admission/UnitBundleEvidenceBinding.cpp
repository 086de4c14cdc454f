/*
 * Holds an authority's evidence against a family's rules, stopping at the first that fails. The
 * order matters: the index's shape and single revision are settled before the configuration and
 * tokenizer are compared with them, and those two must be present before their file names join the
 * list of required paths. checkRequestedUnitBundle wraps these rules in the general check of the
 * request's authority.
 */
#include "runners/admission/UnitBundleEvidenceBinding.hpp"

#include <algorithm>

#include "runners/admission/RequestedArtifactAuthority.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

namespace {

// Marked noreturn because the code after each call relies on the tested condition, such as
// dereferencing an optional.
[[noreturn]] void notReadyEvidenceBinding(const std::string& reason) {
    throw RunError(RunError::ArtifactNotReady{reason});
}

}  // namespace

void checkUnitBundleEvidenceBinding(const ArtifactRuntimeAuthority& authority, const UnitBundleEvidenceRules& rules) {
    const std::string& family = rules.familyName;
    const ArtifactVerificationEvidence& evidence = authority.evidence();
    if (evidence.model != rules.model) {
        notReadyEvidenceBinding("verification evidence belongs to " + evidence.model.rawValue + ", not " +
                                rules.modelName);
    }
    const ArtifactIndexIdentity& index = evidence.index;
    // The tests short-circuit in a needed order: exactly one repository before front(), a present
    // revision before its text is read. Everything below relies on this when it dereferences the
    // revision.
    if (index.shape != ArtifactIndexShape::singleSourceUnits || index.repositories.size() != 1 ||
        !index.repositories.front().revision || index.repositories.front().revision->empty()) {
        throw RunError(RunError::ArtifactLayoutMismatch{rules.layout, authority.rootURL()});
    }
    const ArtifactSourceRepo& repository = index.repositories.front();
    if (!index.configuration)
        notReadyEvidenceBinding("index.json does not bind a verified " + rules.familyTitle + " config");
    if (!index.tokenizer)
        notReadyEvidenceBinding("index.json does not bind a verified " + rules.familyTitle + " tokenizer");
    const ArtifactConfigurationIdentity& configuration = *index.configuration;
    const ArtifactTokenizerIdentity& tokenizer = *index.tokenizer;
    // Both documents must match the repository in name and revision. A tokenizer from the same
    // repository at another revision is refused.
    if (configuration.sourceRepo != repository.repoID || tokenizer.sourceRepo != repository.repoID ||
        configuration.sourceRevision != *repository.revision || tokenizer.sourceRevision != *repository.revision) {
        notReadyEvidenceBinding("the " + family +
                                " config, tokenizer, and unit index do not share one source revision");
    }
    // An empty function tests false, which skips the release check.
    if (rules.knownRelease && !rules.knownRelease(repository.repoID, *repository.revision)) {
        notReadyEvidenceBinding("the container's weights, " + repository.repoID + "@" + *repository.revision +
                                ", are not a known " + rules.familyTitle + " release");
    }
    // Four paths are always required; a family with two runtime files has six looked up.
    std::vector<std::string> required{"index.json", configuration.file, tokenizer.file, tokenizer.license};
    required.insert(required.end(), rules.runtimeFiles.begin(), rules.runtimeFiles.end());
    const std::vector<std::string> verified = authority.verifiedRepositoryPaths();
    for (const std::string& path : required) {
        // Binary search is right only if verifiedRepositoryPaths() returns its paths in ascending
        // order; in another order a present file could be missed.
        if (!std::binary_search(verified.begin(), verified.end(), path)) {
            notReadyEvidenceBinding("the fully verified tree omits a " + family + " runtime metadata file");
        }
    }
}

void checkRequestedUnitBundle(const RunRequest& request, const UnitBundleEvidenceRules& rules) {
    // The lambda may hold `rules` by reference because it is called before this function returns.
    checkRequestedArtifactAuthority(
        request, rules.familyTitle, rules.familyName,
        [&rules](const ArtifactRuntimeAuthority& authority) { checkUnitBundleEvidenceBinding(authority, rules); });
}

}  // namespace corvane
