// The layer unit and expert containers a V4 layer's decode state was made over, compared as
// objects (never by content): a second unit opened from the same files is another binding, and a
// freed unit's address can never match since the identity keeps it alive.
#pragma once

#include <memory>

#include "experts/containers/RoutedExpertContainers.hpp"

namespace corvane {

class DeepSeekV4LayerArtifact;

struct ArtifactExecutionIdentity {
    std::shared_ptr<const DeepSeekV4LayerArtifact> artifact;
    std::shared_ptr<const RoutedExpertContainers> expertContainers;

    friend bool operator==(const ArtifactExecutionIdentity& a, const ArtifactExecutionIdentity& b) {
        return a.artifact == b.artifact && a.expertContainers == b.expertContainers;
    }
};

}  // namespace corvane
