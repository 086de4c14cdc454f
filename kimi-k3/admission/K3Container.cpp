/*
 * Ties a container kind to its model identity and artifact layout and checks it against the kind
 * found; every value other than `coded` takes the uncoded answer.
 */
#include "kimi-k3/admission/K3Container.hpp"

#include "runs/contract/RunError.hpp"

namespace corvane {

const ModelID& k3ModelID(K3Container container) {
    return container == K3Container::coded ? ModelID::kimiK3Coded : ModelID::kimiK3;
}

ArtifactLayout k3Layout(K3Container container) {
    return container == K3Container::coded ? ArtifactLayout::k3FlagshipLayerStreamsCoded
                                           : ArtifactLayout::k3FlagshipLayerStreams;
}

void requireK3Container(K3Container container, bool artifactCoded, const std::string& root) {
    // Refuses in both directions: coded wanted with uncoded found, and the reverse.
    if ((container == K3Container::coded) != artifactCoded) {
        throw RunError(RunError::ArtifactLayoutMismatch{k3Layout(container), root});
    }
}

}  // namespace corvane
