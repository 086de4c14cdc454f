// Shared pieces of the artifact-source tests: a small written artifact, opening it with a
// configuration, a forward pass over it, and expecting a TinyK3Error's exact sentence.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "experts/testing/MatrixExpertTiles.hpp"
#include "kimi-k3/forward/K3Model.hpp"
#include "kimi-k3/forward/testing/K3GreedyGeneration.hpp"
#include "kimi-k3/model/testing/K3TestWeights.hpp"
#include "kimi-k3/source/ArtifactWeightSource.hpp"
#include "kimi-k3/source/testing/SubLayerResidencyChecks.hpp"
#include "kimi-k3/source/testing/TranslatedArtifactWriter.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "tensor/ops/Creation.hpp"

namespace corvane::testing {

// Routed experts of every layer whose tiles hold zeros.
class ZeroExpertBackend : public MatrixExpertTiles {
public:
    explicit ZeroExpertBackend(const TinyK3Config& config) {
        const std::int64_t inner = config.moeIntermediateSize, latent = config.routedExpertHiddenSize;
        const auto zeros = [&config](std::int64_t rows, std::int64_t columns) {
            return std::vector<std::vector<float>>(static_cast<std::size_t>(config.numExperts),
                                                   std::vector<float>(static_cast<std::size_t>(rows * columns), 0.0f));
        };
        setEveryLayer(ExpertProjection::w1, inner, latent, zeros(inner, latent));
        setEveryLayer(ExpertProjection::w3, inner, latent, zeros(inner, latent));
        setEveryLayer(ExpertProjection::w2, latent, inner, zeros(latent, inner));
    }
};

// A read pipeline for single files of the tests: 1 MiB of arena, threads, two reads at once.
inline std::shared_ptr<ReadPipeline> smallReadPipeline() {
    ReadPipelineConfiguration configuration;
    configuration.arenaBytes = 1 << 20;
    configuration.queueDepth = 2;
    configuration.engine = ReadEngine::threads;
    configuration.waitTimeoutSeconds = 30.0;
    return std::make_shared<ReadPipeline>(configuration);
}

// The weight reads of single files of the tests, over a small pipeline, opened the default way.
inline std::shared_ptr<ModelWeightReads> smallWeightReads() {
    return std::make_shared<ModelWeightReads>(smallReadPipeline(), ModelFileAccess{});
}

// The small operator geometry: layer 0 dense, layers 1-3 routed (KDA 0-2, MLA 3).
inline TinyK3Config sourceTestConfig() { return smallK3Config(); }

class ArtifactFolder {
public:
    explicit ArtifactFolder(TinyK3Config config = sourceTestConfig(),
                            TranslatedArtifactOptions options = routedOptions())
        : artifact(folder.path(), std::move(config), std::move(options)) {}

    static TranslatedArtifactOptions routedOptions() {
        TranslatedArtifactOptions options;
        options.routedLayers = {1, 2, 3};
        return options;
    }

    ArtifactWeightSource::Opening opening(ArtifactWeightSource::Configuration configuration = {}) const {
        ArtifactWeightSource::Opening result;
        result.layersDirectory = artifact.layersDirectory();
        result.globalsDirectory = artifact.globalsDirectory();
        result.config = artifact.config();
        result.configuration = std::move(configuration);
        return result;
    }
    std::unique_ptr<ArtifactWeightSource> open(ArtifactWeightSource::Configuration configuration = {}) const {
        return ArtifactWeightSource::open(opening(std::move(configuration)));
    }

    TemporaryFolder folder;
    TranslatedArtifact artifact;
};

// Greedy generation of `count` ids after the prompt: every step's logits and ids.
struct Generation {
    std::vector<std::vector<float>> logits;
    std::vector<std::int64_t> ids;
};

inline Generation generate(ArtifactWeightSource& source, const std::vector<std::int64_t>& prompt, std::int64_t count) {
    ZeroExpertBackend backend(source.config());
    K3Model model(source.config(), source, backend);
    auto [captures, ids] = generateGreedy(model, prompt, count);
    Generation generation;
    for (const TinyK3Capture& capture : captures) generation.logits.push_back(capture.logits);
    generation.ids = ids;
    return generation;
}

template <class Call>
void expectRefusal(Call&& call, const std::string& sentence) {
    try {
        call();
        ADD_FAILURE() << "expected the refusal: " << sentence;
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(error.errorCase(), TinyK3Error::Case(TinyK3Error::Configuration{sentence}));
    }
}

}  // namespace corvane::testing
