// The gated DeltaNet token mixer of Qwen4's linear-attention layers: projections, a causal
// depthwise convolution, the gated delta rule over one float32 matrix per value head, and a gated
// output norm, carrying the convolution rows and recurrent matrices from call to call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "array-bridge/weights/AffineWeights.hpp"
#include "qwen4/operators/Qwen4GatedDeltaNetError.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::Qwen4GatedDeltaNet {

struct Geometry {
    std::int64_t hidden = 0;
    std::int64_t keyHeads = 0;
    std::int64_t valueHeads = 0;
    std::int64_t keyHeadDim = 0;
    std::int64_t valueHeadDim = 0;
    std::int64_t convKernel = 0;
    float eps = 0;

    // Throws Qwen4GatedDeltaNetError (geometry) on the first rule broken, including derived sizes
    // that overflow or leave the array library's 32-bit axes.
    void validate() const;
    std::int64_t keyDim() const;
    std::int64_t valueDim() const;
    std::int64_t convDim() const;

    static Geometry reference();
    friend bool operator==(const Geometry&, const Geometry&) = default;
};

struct Weights {
    AffineWeights inProjQKV;
    AffineWeights inProjZ;
    AffineWeights inProjB;
    AffineWeights inProjA;
    AffineWeights outProj;
    tensor::array conv;  // [convDim, K]
    tensor::array aLog;
    tensor::array dtBias;
    tensor::array normWeight;

    // Checks the geometry, then the weights (Qwen4GatedDeltaNetError weights); a conv weight of
    // [convDim, K, 1] is kept as [convDim, K].
    Weights(AffineWeights inProjQKV, AffineWeights inProjZ, AffineWeights inProjB, AffineWeights inProjA,
            AffineWeights outProj, tensor::array conv, tensor::array aLog, tensor::array dtBias,
            tensor::array normWeight, const Geometry& geometry);
};

struct State {
    tensor::array convInputs;  // [K-1, convDim], activation dtype, oldest row first
    tensor::array recurrent;   // [Hv, Dk, Dv] float32
    std::int64_t positions = 0;

    std::int64_t residentBytes() const;
    // Evaluates both arrays in one evaluation.
    State evaluate() const;
};

struct Output {
    tensor::array output;  // [T, H]
    State state;
    std::vector<State> positionStates;
};

State zeroState(const Geometry& geometry, tensor::Dtype dtype);
// Throws Qwen4GatedDeltaNetError (state).
void validateState(const Geometry& geometry, tensor::Dtype activation, const State& state);

// x [T, H] through the layer from state (absent: zeros of x's dtype); returns the states after
// the last min(keep, T) positions too. The running state and the outputs since the last
// evaluation are evaluated every `evaluationInterval` positions when T exceeds it; `onEvaluation`
// (for tests) hears the position index after which each such evaluation ran.
Output forward(const tensor::array& x, const Weights& weights, const Geometry& geometry,
               const std::optional<State>& state, std::int64_t keep, std::int64_t evaluationInterval = 16,
               const std::function<void(std::int64_t)>& onEvaluation = {});

// forward keeping `count` position states; a negative count is refused (input).
Output prefill(const tensor::array& x, const Weights& weights, const Geometry& geometry,
               const std::optional<State>& state, std::int64_t count);

// One position, x [H] or [1, H]: the output [1, H] and the state after it.
std::pair<tensor::array, State> decode(const tensor::array& x, const Weights& weights, const Geometry& geometry,
                                       const std::optional<State>& state);

}  // namespace corvane::Qwen4GatedDeltaNet
