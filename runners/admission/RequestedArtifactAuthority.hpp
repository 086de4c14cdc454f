// The run request's runtime authority, checked before a run opens anything: present, rooted at the
// requested artifact (paths compared lexically normalised), the family's evidence check passed, and
// its root still as verified.
#pragma once

#include <functional>
#include <string>

#include "runs/contract/RunContract.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

// Throws RunError artifactNotReady "<familyTitle> requires complete verification and a rooted
// runtime authority" or "the rooted runtime authority does not name the requested <familyName>
// artifact"; what `checkEvidence` and the authority throw passes through.
void checkRequestedArtifactAuthority(const RunRequest& request, const std::string& familyTitle,
                                     const std::string& familyName,
                                     const std::function<void(const ArtifactRuntimeAuthority&)>& checkEvidence);

}  // namespace corvane
