// Published artifacts for tests, only read once written: a small hand-made model (a dense layer and a
// routed layer of three experts whose projections have two bands each, with seeded bytes so that
// every band and expert differs), written once per test program, and the unit preset of the seeded
// checkpoint generator, written once per build tree.
#pragma once

#include <cstdint>
#include <string>

#include "kimi-k3/generator/PublishedArtifactWriter.hpp"
#include "kimi-k3/generator/PublishedTinyK3.hpp"
#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane::testing {

inline std::vector<std::uint8_t> seededBytes(std::uint64_t seed, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

inline PublishedArtifactContent::DenseTensor denseTensor(const std::string& name, const std::string& dtype,
                                                         std::int64_t rows, std::int64_t cols, std::uint64_t seed) {
    const std::size_t bytes = static_cast<std::size_t>(rows * cols * (dtype == "F32" ? 4 : 2));
    return {name, dtype, rows, cols, seededBytes(seed, bytes)};
}

inline PublishedArtifactContent::Model smallPublishedModel(std::int64_t experts = 3) {
    PublishedArtifactContent::Model model;
    model.config.hiddenSize = 64;
    model.config.vocabSize = 32;
    model.config.numHiddenLayers = 2;
    model.config.numExperts = experts;
    model.config.routedExpertHiddenSize = 1024;
    model.config.moeIntermediateSize = 1024;
    model.config.firstKDenseReplace = 1;
    model.configJSON = R"({"text_config":{}})";
    for (std::int64_t layer = 0; layer < 2; ++layer) {
        PublishedArtifactContent::Layer content;
        content.layer = layer;
        const std::string p = "language_model.model.layers." + std::to_string(layer);
        content.tensors = {denseTensor(p + ".self_attn.q_a_proj.weight", "BF16", 5, 64, 10 * layer + 1),
                           denseTensor(p + ".input_layernorm.weight", "F32", 1, 64, 10 * layer + 2),
                           denseTensor(p + ".mlp_res_proj.weight", "BF16", 1, 64, 10 * layer + 3),
                           denseTensor(p + ".post_attention_layernorm.weight", "F32", 1, 64, 10 * layer + 4)};
        if (layer == 1)
            for (const ExpertProjection projection : allExpertProjections)
                for (std::int64_t expert = 0; expert < experts; ++expert) {
                    const std::uint64_t seed = 1000 + 100 * static_cast<std::uint64_t>(projection) + expert;
                    content.experts[projection].push_back(
                        {1024, 1024, seededBytes(seed, 1024 * 1024 / 2), seededBytes(seed + 50, 1024 * 1024 / 32)});
                }
        model.layers.push_back(std::move(content));
    }
    model.embedTokens = seededBytes(7, 32 * 64 * 2);
    model.lmHead = seededBytes(8, 32 * 64 * 2);
    model.finalUnits = {seededBytes(9, 128), seededBytes(10, 128), seededBytes(11, 128)};
    return model;
}

// A model and its plain and coded artifacts.
struct PublishedPair {
    const PublishedArtifactContent::Model& model;
    const PublishedArtifactWriter::ArtifactTruth& plain;
    const PublishedArtifactWriter::ArtifactTruth& coded;
};

struct PublishedSmallModel {
    TemporaryFolder folder;
    PublishedArtifactContent::Model model = smallPublishedModel();
    PublishedArtifactWriter::ArtifactTruth plain =
        PublishedArtifactWriter::write(model, folder.file("plain"), PublishedArtifactWriter::Kind::plain);
    PublishedArtifactWriter::ArtifactTruth coded =
        PublishedArtifactWriter::write(model, folder.file("coded"), PublishedArtifactWriter::Kind::coded);
};

// Tests read these artifacts and never change them (they copy one to break it).
inline const PublishedSmallModel& publishedSmallModel() {
    static const PublishedSmallModel instance;
    return instance;
}

// Generated once per build tree (the test-artifact cache) and only read.
struct PublishedUnitPreset {
    k3generator::PublishedTinyK3 published = k3generator::cachedPublishedUnitTinyK3();
    PublishedArtifactContent::Model model = PublishedArtifactContent::fromCheckpoint(published.checkpoint.folder);
};

inline const PublishedUnitPreset& publishedUnitPreset() {
    static const PublishedUnitPreset instance;
    return instance;
}

inline PublishedPair smallPair() {
    const auto& small = publishedSmallModel();
    return {small.model, small.plain, small.coded};
}

inline PublishedPair unitPresetPair() {
    const auto& unit = publishedUnitPreset();
    return {unit.model, *unit.published.plain, *unit.published.coded};
}

}  // namespace corvane::testing
