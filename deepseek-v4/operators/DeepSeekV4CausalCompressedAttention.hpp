// The attention of DeepSeek V4's ratio-128 layers: the ratio-4 attention without an indexer. One
// shared key/value head, a sliding window, and 128-token compressed rows (no overlap) of which a
// query sees every one complete at its position. Prefill returns the decode state; decode runs one
// token against it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "deepseek-v4/operators/DeepSeekV4AttentionIndices.hpp"
#include "deepseek-v4/operators/DeepSeekV4CompressorPool.hpp"
#include "deepseek-v4/operators/DeepSeekV4Rotary.hpp"
#include "deepseek-v4/operators/DeepSeekV4RoundingCapture.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/step/OneTokenStep.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV4CausalCompressedAttention {

struct Geometry {
    std::int64_t attentionHeads = 0;
    std::int64_t headDimension = 0;
    std::int64_t ropeDimension = 0;
    std::int64_t slidingWindow = 0;
    std::int64_t compressionRatio = 0;
    std::int64_t maximumPositionCount = 0;
    float rmsNormEpsilon = 0;
    DeepSeekV4RotaryParameters rotary;

    static Geometry fromConfiguration(const DeepSeekV4Config& configuration, std::int64_t layer);
    static Geometry make(std::int64_t attentionHeads, std::int64_t headDimension, std::int64_t ropeDimension,
                         std::int64_t slidingWindow, std::int64_t compressionRatio, std::int64_t maximumPositionCount,
                         float rmsNormEpsilon, DeepSeekV4RotaryParameters rotary);

    friend bool operator==(const Geometry&, const Geometry&) = default;
};

struct ProjectedInputs {
    tensor::array queries = tensor::array(0.0f);           // [S, H·D]
    tensor::array windowKeyValues = tensor::array(0.0f);   // [S, D]
    tensor::array compressorValues = tensor::array(0.0f);  // [S, D]
    tensor::array compressorScores = tensor::array(0.0f);  // [S, D]
};

struct Parameters {
    tensor::array keyValueNorm = tensor::array(0.0f);              // [D]
    tensor::array sinks = tensor::array(0.0f);                     // [H]
    tensor::array compressorPositionalBias = tensor::array(0.0f);  // [128, D]
    tensor::array compressorNorm = tensor::array(0.0f);            // [D]
};

struct State {
    std::int64_t nextPosition = 0;
    std::int64_t positionLimit = 0;
    std::int64_t completedCompressedCount = 0;
    tensor::array windowKeyValues = tensor::array(0.0f);      // [W, D]
    tensor::array compressedKeyValues = tensor::array(0.0f);  // [L / 128, D]
    DeepSeekV4CompressorPool::State compressorState;
};

struct PrefillResult {
    tensor::array attention = tensor::array(0.0f);  // [S, H, D]
    DeepSeekV4IndexLists indices;
    DeepSeekV4CompressorPool::State compressorState;
    std::optional<State> state;
};

struct DecodeResult {
    tensor::array attention = tensor::array(0.0f);  // [1, H, D]
    std::vector<std::int64_t> indices;
    State state;
};

using CancellationCheck = std::function<void()>;

std::int64_t validateInputs(const ProjectedInputs& inputs, const Parameters& parameters, const Geometry& geometry,
                            DeepSeekV4PhaseAccounting* accounting, bool checkFinite);
void validateState(const State& state, const Geometry& geometry);

// A prefill-only call keeps no state and ignores the limit. A rounding capture, when given,
// receives every value the call rounds to FP8 or FP4 (tests only).
PrefillResult prefill(const ProjectedInputs& inputs, const Parameters& parameters, const Geometry& geometry,
                      std::int64_t positionLimit, bool prefillOnly, const CancellationCheck& checkCancellation,
                      DeepSeekV4PhaseAccounting* accounting, bool checkFinite,
                      DeepSeekV4RoundingCapture* capture = nullptr);

DecodeResult decode(const ProjectedInputs& inputs, const Parameters& parameters, const Geometry& geometry,
                    std::int64_t position, const State& state, const CancellationCheck& checkCancellation,
                    DeepSeekV4PhaseAccounting* accounting, bool checkFinite,
                    DeepSeekV4RoundingCapture* capture = nullptr, OneTokenStep* step = nullptr);

}  // namespace corvane::DeepSeekV4CausalCompressedAttention

template <>
struct std::hash<corvane::DeepSeekV4CausalCompressedAttention::Geometry> {
    // Every field; the epsilon as a float (both zeros alike), the rotary parameters by their hash.
    std::size_t operator()(const corvane::DeepSeekV4CausalCompressedAttention::Geometry& g) const noexcept;
};
