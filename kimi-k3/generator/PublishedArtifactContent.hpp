// What a published K3 artifact is written from: the model's configuration, each layer's dense
// tensors in the order of the layer's tensor name plan, its routed experts as MXFP4 matrices,
// and the embedding, output head and final vectors. Read from a seeded checkpoint so that the
// artifact and the checkpoint hold the same model.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model-config/k3/TinyK3Config.hpp"
#include "model-weights/ExpertProjection.hpp"

namespace corvane::PublishedArtifactContent {

// One dense tensor as stored: "F32" or "BF16", little-endian, rows x cols elements row-major.
struct DenseTensor {
    std::string name;
    std::string dtype;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<std::uint8_t> bytes;  // rows x cols x (4 or 2)
};

// One expert's projection matrix in canonical MXFP4 (group 32, E8M0 scales): `packed` holds
// rows x cols / 2 bytes (two codes per byte, low nibble first) and `scales` rows x cols / 32.
struct ExpertMatrix {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> scales;
};

struct Layer {
    std::int64_t layer = 0;
    std::vector<DenseTensor> tensors;  // in the order of the layer's name plan
    // Indexed by expert id; empty for a dense layer, otherwise all three projections.
    std::map<ExpertProjection, std::vector<ExpertMatrix>> experts;
};

struct Model {
    std::string configJSON;  // the checkpoint's "config.json", copied as it is
    TinyK3Config config;
    std::vector<Layer> layers;
    std::vector<std::uint8_t> embedTokens;                // BF16 [vocabSize, hiddenSize]
    std::vector<std::uint8_t> lmHead;                     // BF16 [vocabSize, hiddenSize]
    std::array<std::vector<std::uint8_t>, 3> finalUnits;  // BF16 [hiddenSize] each: norm, res norm, res proj
};

// The dense tensor names of layer `layer`: the attention half (KDA or MLA, then the three
// layer-level attention tensors), then the feed-forward half (dense MLP or MoE block, then the
// three layer-level feed-forward tensors).
std::vector<std::string> tensorNamePlan(const TinyK3Config& config, std::int64_t layer);

// Reads the model of a seeded checkpoint folder: "config.json", "model.safetensors" (hub tensor
// names; MXFP4 pairs become BF16 tensors holding their exact dequantised values) and the routed
// experts' tile containers in `expertsDirectory` (default "<folder>/experts"). Throws TinyK3Error
// for a checkpoint that cannot be read this way.
Model fromCheckpoint(const std::string& folder, const std::optional<std::string>& expertsDirectory = std::nullopt);

// The exact value of MXFP4 code `code` (low 4 bits) under E8M0 scale `scale`, as BF16 bits;
// none when BF16 cannot hold it exactly (a scale of 255, or a product beyond BF16's range).
std::optional<std::uint16_t> mxfp4ToBF16(std::uint8_t code, std::uint8_t scale);

}  // namespace corvane::PublishedArtifactContent
