/*
 * Gates a run on its request's runtime authority in steps that build on each other: the authority
 * must exist before its root can be compared, and the family's check sees only an authority for
 * the requested root.
 */
#include "runners/admission/RequestedArtifactAuthority.hpp"

#include "platform/paths/PathNormaliser.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

void checkRequestedArtifactAuthority(const RunRequest& request, const std::string& familyTitle,
                                     const std::string& familyName,
                                     const std::function<void(const ArtifactRuntimeAuthority&)>& checkEvidence) {
    const auto& authority = request.artifact.runtimeAuthority;
    if (!authority) {
        throw RunError(
            RunError::ArtifactNotReady{familyTitle + " requires complete verification and a rooted runtime authority"});
    }
    // Normalising both sides lets two spellings of one path, such as /a/./b and /a/b, compare
    // equal.
    if (normalisePathLexically(authority->rootURL()) != normalisePathLexically(request.artifact.root.string())) {
        throw RunError(RunError::ArtifactNotReady{"the rooted runtime authority does not name the requested " +
                                                  familyName + " artifact"});
    }
    checkEvidence(*authority);
    // Comes last, so that a root that changed during the evidence check is still caught.
    authority->validateCurrentBinding();
}

}  // namespace corvane
