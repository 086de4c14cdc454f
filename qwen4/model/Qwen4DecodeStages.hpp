// The stages of Qwen4's one-token step: the graphs between the layer's host decisions that the
// run's step records at the first decode token and replays after, each built from a flat list of
// inputs (the streams or mixed row, then every weight array) exactly as the ordinary forward
// builds them, so a replay gives the ordinary evaluation's bits.
#pragma once

#include "experts/step/OneTokenStep.hpp"
#include "qwen4/operators/Qwen4GatedDeltaNet.hpp"
#include "qwen4/operators/Qwen4GatedResidual.hpp"
#include "qwen4/operators/Qwen4PLE.hpp"
#include "qwen4/operators/Qwen4Router.hpp"
#include "qwen4/operators/Qwen4SharedExpert.hpp"
#include "qwen4/operators/Qwen4SparseAttentionPasses.hpp"

namespace corvane::Qwen4DecodeStages {

// Qwen4GatedResidual::mix of one position's streams [1, S*D].
Qwen4GatedResidual::Output mix(OneTokenStep& step, const tensor::array& streams,
                               const Qwen4GatedResidual::Weights& weights, Qwen4NormWeightConvention convention,
                               float eps);

// Qwen4MoE::sharedExpert of one position's mixed row [1, D].
tensor::array sharedExpert(OneTokenStep& step, const tensor::array& x, const Qwen4MoE::SharedExpert& shared);

// The softmax-first router's scores of one position's mixed row [1, D] (Qwen4Router::scores) and
// their float32 values, evaluated and row contiguous, as Qwen4Router::choose takes them. (A
// top-k-first router widens its whole weight to float32: it stays an ordinary graph, out of the
// step's arena.)
struct RouterScores {
    tensor::array scores;
    tensor::array host;
};
RouterScores routerScores(OneTokenStep& step, const tensor::array& x, const tensor::array& routerWeight,
                          std::int64_t k);

// The update of one position's streams with its feed-forward output: the routed sum's rows
// (float32 holding values of `dtype`, Qwen4RoutedStep::finishRows) in `dtype` plus the shared
// expert's output, under `inject`. The new streams.
tensor::array feedForwardUpdate(OneTokenStep& step, const tensor::array& streams, const tensor::array& routedRows,
                                const tensor::array& shared, const tensor::array& inject, tensor::Dtype dtype);

// A layer's per-layer embedding for one position: the n-gram table rows [1, E] in `streams`'
// dtype, Qwen4PLE::delta over the carried convolution state, and the streams with it added. The
// new streams, the convolution state after the position and the convolution's window.
struct PLEHalf {
    tensor::array streams;
    tensor::array convolution;
    tensor::array window;
};
PLEHalf ple(OneTokenStep& step, const tensor::array& streams, const tensor::array& tableRows,
            const tensor::array& convolution, const Qwen4PLE::Weights& weights, Qwen4NormWeightConvention convention,
            float eps);

// A linear-attention layer's half after its mix: the gated DeltaNet over one position's mixed
// row x [1, D] from `state` (whose shapes never change, so the plan replays at every position),
// and the update of the streams with its output under `inject`. The new streams and the state
// after the position.
struct DeltaNetHalf {
    tensor::array streams;
    Qwen4GatedDeltaNet::State state;
};
DeltaNetHalf gatedDeltaNet(OneTokenStep& step, const tensor::array& streams, const tensor::array& x,
                           const tensor::array& inject, const Qwen4GatedDeltaNet::State& state,
                           const Qwen4GatedDeltaNet::Weights& weights, const Qwen4GatedDeltaNet::Geometry& geometry);

// Qwen4SparseAttention::projectOneToken of one position's mixed row at the position of the rotary
// tables given.
Qwen4SparseAttention::OneTokenProjection sparseAttentionProjection(OneTokenStep& step, const tensor::array& x,
                                                                   const tensor::array& cosines,
                                                                   const tensor::array& sines,
                                                                   const Qwen4SparseAttentionGeometry& geometry,
                                                                   const Qwen4SparseAttentionWeights& weights);

// The gated output projection of one position's attended row [1, H * D] (float32) in `dtype`, and
// the update of the streams with it under `inject`: the new streams.
tensor::array sparseAttentionUpdate(OneTokenStep& step, const tensor::array& streams, const tensor::array& attended,
                                    const tensor::array& gate, const tensor::array& inject, tensor::Dtype dtype,
                                    const AffineWeights& output);

}  // namespace corvane::Qwen4DecodeStages
