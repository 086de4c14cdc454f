// Kimi delta attention: a linear-attention layer whose state per head is a fixed Dv×Dk matrix,
// written token by token with a gated delta rule, behind short causal convolutions of the query,
// key and value channels. One step takes a block of T >= 1 tokens (prefill and decode alike),
// builds the lazy graph and evaluates nothing; the steps check nothing (the configuration and
// shape checks come first). H heads of width D, K convolution taps.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kimi-k3/model/K3LayerWeights.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::K3KDA {

// One layer's carried state, all float32.
struct State {
    tensor::array convQ;      // [K-1, H·D] the last K-1 projected query inputs, oldest row first
    tensor::array convK;      // [K-1, H·D]
    tensor::array convV;      // [K-1, H·D]
    tensor::array recurrent;  // [H, Dv, Dk]: value axis before key axis
};

// The intermediate tensors of one step.
struct Trace {
    tensor::array qProj, kProj, vProj;  // [T, H·D]
    tensor::array qConv, kConv, vConv;  // [T, H·D] after SiLU, float32
    tensor::array convStateQ, convStateK, convStateV;
    tensor::array gateRaw;                                 // [T, H, D]
    tensor::array betaRaw;                                 // [T, H] float32
    tensor::array qL2Norm, kL2Norm;                        // [T, H, D], queries before scaling
    tensor::array betaSigmoid;                             // [T, H]
    tensor::array gateLogDecay;                            // [T, H, D]
    std::vector<tensor::array> recurrentStatePerPosition;  // [H, Dk, Dv] after each token, when asked for
    tensor::array recurrentStateFinalVFirst;               // [H, Dv, Dk]
    tensor::array recurrenceOutput;                        // [T, H, Dv]
    tensor::array outputGateRaw;                           // [T, H, D]
    tensor::array oNorm;                                   // [T, H, D] float32
    tensor::array output;                                  // [T, h]
};

struct Result {
    tensor::array output;  // [T, h]
    State state;
    Trace trace;
};

Result forward(const tensor::array& x, const Weights& weights, std::int64_t heads, std::int64_t headDim,
               std::optional<float> gateLowerBound, const std::optional<State>& previous, float eps,
               bool capturePerPositionStates);

// Taps [C, K] as evaluated float32 rows [K, C], row K-1 weighing the newest token: the form the
// convolution multiplies by (float32 holds every tap value exactly, so the products keep their bits).
tensor::array tapRows(const tensor::array& taps);
// The q, k and v tap rows: the weights' bound convolutionRows, else made now from their taps.
std::vector<tensor::array> convolutionRowsOf(const Weights& weights);

// Depthwise causal convolution of x [T, C] with tap rows [K, C] float32 over the previous window
// [K-1, C] float32 (zeros without one), each output the chain ((0 + w0·x0) + w1·x1) + ...:
// (SiLU of the sums [T, C] float32, the new window [K-1, C], the newest K-1 inputs).
std::pair<tensor::array, tensor::array> shortConvolution(const tensor::array& x, const tensor::array& rows,
                                                         const std::optional<tensor::array>& previousWindow);

// The log decay [.., H, D] float32 of the gate [.., H, D]: -exp(aLog)·softplus(gate + dtBias)
// without a lower bound b, b·sigmoid(exp(aLog)·(gate + dtBias)) with one.
tensor::array logDecay(const tensor::array& gate, const tensor::array& aLog, const tensor::array& dtBias,
                       std::optional<float> lowerBound);

struct Recurrence {
    tensor::array outputs;              // [T, H, Dv]
    tensor::array finalState;           // [H, Dk, Dv]
    std::vector<tensor::array> states;  // after each token, when captured
};

// The gated delta rule over T tokens with the state in its working layout [H, Dk, Dv]: one graph
// node computed on the host (a decode's token as a prompt's block), or nodes per token when every
// token's state is captured (or keys are wider than 1,024); both give the same bits.
Recurrence recurrence(const tensor::array& q, const tensor::array& k, const tensor::array& v,
                      const tensor::array& logDecay, const tensor::array& beta,
                      const std::optional<tensor::array>& initialState, bool capture);

// Binds a checkpoint's decay rates to the H heads: H entries are used as stored; D entries (the head
// dimension) whose tail H..<D is all zero are cut to the first H; anything else throws TinyK3Error
// (unsupportedArchitecture).
tensor::array resolveALog(const tensor::array& aLog, std::int64_t heads, std::int64_t headDim);

}  // namespace corvane::K3KDA
