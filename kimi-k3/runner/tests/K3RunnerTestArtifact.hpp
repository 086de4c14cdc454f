// The small translated artifact the runner's tests decode: layer 0 dense, layers 1-3 routed over zero
// experts whose containers hold tiles of 1,024 inputs, and where it resolves to.
#pragma once

#include <cstdint>

#include "kimi-k3/model/testing/K3TestWeights.hpp"
#include "kimi-k3/runner/K3RunEngine.hpp"
#include "kimi-k3/source/testing/TranslatedArtifactWriter.hpp"

namespace corvane::testing {

inline TinyK3Config runnerTestConfig(std::int64_t vocabSize) {
    TinyK3Config config = smallK3Config();
    config.vocabSize = vocabSize;
    config.routedExpertHiddenSize = 1024;
    config.moeIntermediateSize = 1024;
    return config;
}

inline TranslatedArtifactOptions runnerTestArtifactOptions(const TinyK3Config& config) {
    TranslatedArtifactOptions options;
    options.routedLayers = {1, 2, 3};
    options.experts = config.numExperts;
    options.expertRowsByLayer = {{1, 1024}, {2, 1024}, {3, 1024}};
    options.keepValues = false;
    return options;
}

inline K3RunArtifact runnerTestResolution(const TranslatedArtifact& artifact) {
    K3RunArtifact resolved;
    resolved.translatedDirectory = artifact.layersDirectory();
    resolved.globalsDirectory = artifact.globalsDirectory();
    resolved.config = artifact.config();
    resolved.configOrigin = "test";
    return resolved;
}

}  // namespace corvane::testing
