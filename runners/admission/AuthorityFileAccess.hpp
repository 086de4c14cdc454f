// How a run opens its artifact's weight files through the artifact's runtime authority: every open
// goes through the verified root (rooted descriptor identity), and every descriptor the pipeline
// holds is rechecked against the file the authority verified.
#pragma once

#include <memory>

#include "model-weights/ModelFileAccess.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

// The access keeps the authority alive as long as it (or a copy) is held.
ModelFileAccess authorityFileAccess(std::shared_ptr<const ArtifactRuntimeAuthority> authority);

}  // namespace corvane
