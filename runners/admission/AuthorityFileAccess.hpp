// How a runner's admission opens the weight files of a verified artifact: every open goes through
// the artifact's runtime authority (which refuses a file its verification did not list or that
// changed since), and every open descriptor is rechecked through it.
#pragma once

#include <memory>

#include "model-weights/ModelFileAccess.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

// A rooted-descriptor access that holds `authority` for as long as the access lives.
ModelFileAccess authorityFileAccess(std::shared_ptr<const ArtifactRuntimeAuthority> authority);

}  // namespace corvane
