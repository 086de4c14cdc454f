// The stages of Qwen4's one-token step: the graphs between the layer's host decisions that the
// run's step records at the first decode token and replays after, each built from a flat list of
// inputs (the streams or mixed row, then every weight array) exactly as the ordinary forward
// builds them, so a replay gives the ordinary evaluation's bits.
#pragma once

#include "experts/step/OneTokenStep.hpp"
#include "qwen4/operators/Qwen4GatedResidual.hpp"
#include "qwen4/operators/Qwen4MoEBlock.hpp"

namespace corvane::Qwen4DecodeStages {

// Qwen4GatedResidual::mix of one position's streams [1, S*D].
Qwen4GatedResidual::Output mix(OneTokenStep& step, const tensor::array& streams,
                               const Qwen4GatedResidual::Weights& weights, Qwen4NormWeightConvention convention,
                               float eps);

// Qwen4MoE::sharedExpert of one position's mixed row [1, D].
tensor::array sharedExpert(OneTokenStep& step, const tensor::array& x, const Qwen4MoE::SharedExpert& shared);

}  // namespace corvane::Qwen4DecodeStages
