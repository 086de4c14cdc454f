// The two container kinds of a published K3 artifact a runner is made for: uncoded or zstd-coded,
// with the model identity and artifact layout of each, and the refusal of an artifact of the other
// kind.
#pragma once

#include <string>

#include "catalog/identity/ModelIdentity.hpp"

namespace corvane {

enum class K3Container { raw, coded };

// "kimi-k3" for raw, "kimi-k3-coded" for coded.
const ModelID& k3ModelID(K3Container container);
// k3FlagshipLayerStreams for raw, k3FlagshipLayerStreamsCoded for coded.
ArtifactLayout k3Layout(K3Container container);

// Refuses an artifact of the other kind than `container` (coded or not, as `artifactCoded` says):
// RunError artifactLayoutMismatch naming the container's layout and the artifact's `root`.
void requireK3Container(K3Container container, bool artifactCoded, const std::string& root);

}  // namespace corvane
