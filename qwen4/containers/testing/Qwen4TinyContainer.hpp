// Test and tool support: a seeded tiny Qwen4 container written at run time: a "config.json"
// the configuration reader accepts, "manifest.json", dense stream files, affine tile files with
// per-tile digests (expert and output-head tiles whose sub-regions are whole 16 KiB blocks, so
// the tile stride is packed + 2 x scales), a CRVNENG1 affine row-page file for the n-gram table,
// and "generator.json" (seed, preset and probe prompt). With `chatFiles` it also writes a seeded rank
// file, a licence and the manifest's metadata identities. Every byte follows from the options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model-config/qwen4/Qwen4Quantization.hpp"
#include "qwen4/containers/Qwen4Manifest.hpp"

namespace corvane::qwen4testing {

// The model's default sizes (hidden and intermediate fixed: the tile regions must be whole 16 KiB
// blocks at 4 bits, group 32).
inline constexpr std::int64_t tinyHidden = 512;
inline constexpr std::int64_t tinyIntermediate = 512;
inline constexpr std::int64_t tinyVocabulary = 1024;
inline constexpr std::int64_t tinyLayers = 2;
inline constexpr std::int64_t tinyExperts = 4;
inline constexpr std::int64_t tinyHeadTileRows = 512;

struct TinyContainerOptions {
    std::uint64_t seed = 1;
    Qwen4ModuleLayout layout = Qwen4ModuleLayout::mlxLM;
    Qwen4NormWeightConvention normConvention = Qwen4NormWeightConvention::offsetOne;
    bool mergedInject = true;
    Qwen4RouterArithmetic routerArithmetic = Qwen4RouterArithmetic::softmaxThenTopK;
    Qwen4SparseAttentionTieRule tieRule = Qwen4SparseAttentionTieRule::lowerGroupIndex;
    // A whole number of output-head tiles (headTileRows rows each).
    std::int64_t vocabulary = tinyVocabulary;
    std::int64_t headTileRows = tinyHeadTileRows;
    std::int64_t experts = tinyExperts;
    std::int64_t expertsPerToken = 2;
    // The routed experts' intermediate width (a multiple of 512 keeps their tile regions whole
    // 16 KiB blocks); the shared expert keeps tinyIntermediate.
    std::int64_t expertIntermediate = tinyIntermediate;
    // The generation's end ids; the first is also the text model's.
    std::vector<std::int64_t> eosTokenIDs{1, 2};
    // "tiktoken.model", "LICENSE", a hexadecimal source revision and "metadata_files" in the manifest.
    bool chatFiles = false;
    std::string preset = "unit";
    // Every dense tensor the Qwen4 model binds (hyper-connection mixers, token mixers, router,
    // shared expert, per-layer embedding, final mixer) instead of the few placeholder tensors, so
    // that a model runs over the container. Raises the mixers' low rank to one quantization group.
    bool modelTensors = false;
    // The geometry a generated model may vary: the default affine bit width and group size (the
    // router of layer 0 keeps its 8-bit override), the layer count (linear and full attention
    // alternating), and linear attention with as many key heads as value heads.
    std::int64_t bits = 4;
    std::int64_t groupSize = 32;
    std::int64_t layers = tinyLayers;
    bool equalLinearHeads = false;
    // The n-gram head vocabularies start at the first prime from here (the table grows with it).
    std::optional<std::int64_t> ngramVocabularyBase;
};

nlohmann::json tinyConfigDocument(const TinyContainerOptions& options);

// Writes the container into `folder` (created when missing) and returns its manifest document.
nlohmann::json writeTinyContainer(const std::string& folder, const TinyContainerOptions& options);

// The CRVNENG1 version-2 (affine) writer: a header for `tableRows` rows of `rowValues` values in
// 4096-byte pages, then the pages with seeded packed codes and bfloat16 scales and biases.
std::vector<std::uint8_t> affineRowPageFile(std::uint64_t tableRows, std::int64_t rowValues, std::int64_t bits,
                                            std::int64_t groupSize, std::uint64_t seed);

// A seeded affine tile file: `tiles` tiles of rows x cols at `bits`, group `groupSize`, bfloat16
// scales and biases, with per-tile digests in a checkpoint-derived header.
std::vector<std::uint8_t> affineTileFile(std::int64_t rows, std::int64_t cols, std::int64_t bits,
                                         std::int64_t groupSize, std::int64_t tiles, std::uint64_t seed);

}  // namespace corvane::qwen4testing
