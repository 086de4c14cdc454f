// How a runner's admission opens the weight files of a verified artifact: every open goes through
// the artifact's runtime authority (which refuses a file its verification did not list or that
// changed since), and every open descriptor is rechecked through it.
#pragma once

#include <memory>

#include "model-weights/ModelFileAccess.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

// An access that holds `authority` for as long as the access lives, labelled `assurance` (rooted
// descriptors unless the caller's files stand at paths it reopens).
ModelFileAccess authorityFileAccess(
    std::shared_ptr<const ArtifactRuntimeAuthority> authority,
    ModelFileAccess::IdentityAssurance assurance = ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity);

}  // namespace corvane
