// The routed-expert half of a V4.1 mixture-of-experts block over a block of tokens: for every
// token and each of its k chosen experts, that expert's SwiGLU output times its routing weight,
// [T, k, D] float32. The routed sets are cut into the source's expert-major runs, which the routed
// step computes run by run (RoutedExpertStep::runInRuns): each run's reads are handed to the source
// at once (the next run's ahead of use), and each projection of a run is grouped products over the
// run's tiles where the source lends them, as they land, every row that chose an expert at once;
// the activation between them is a float loop over the products (RoutedSwiGLURows), w2's
// products keep the input's type. A tile goes back once its products ran. One token on the run's
// step (stepSums) fetches its routed experts as one set. Each output row's bits depend on
// its own row only, so they are those of any landing order, run cut or step.
#pragma once

#include <cstdint>
#include <vector>

#include "deepseek-v41/experts/DeepSeekV41RoutedExpertSource.hpp"
#include "deepseek-v41/operators/DeepSeekV41ExpertSwitches.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/step/RoutedExpertStep.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV41RoutedExperts {

using ExpertIds = std::vector<std::vector<std::int64_t>>;

// x [T, D], ids T rows of k, routing weights [T, k] → [T, k, D] float32. Refusals are
// DeepSeekV41Error (experts); the source's, the reads' and the FP8 round trip's pass through.
// The finiteness sweep (validateFiniteness) refuses a non-finite FP8 round-trip input as the round
// trip does. Every block computes run by run, and no operand outlives its run.
tensor::array expertOutputs(const tensor::array& x, const ExpertIds& expertIds, const tensor::array& routingWeights,
                            DeepSeekV41RoutedExpertSource& source, DeepSeekV41ExpertActivation activation,
                            float swiGLULimit, bool validateFiniteness, DeepSeekV4PhaseAccounting* accounting);

// expertOutputs summed over the slot axis in the order of the library's float32 reductions:
// [T, D] float32, the bits of tensor::sum over axis 1.
tensor::array apply(const tensor::array& x, const ExpertIds& expertIds, const tensor::array& routingWeights,
                    DeepSeekV41RoutedExpertSource& source, DeepSeekV41ExpertActivation activation, float swiGLULimit,
                    bool validateFiniteness, DeepSeekV4PhaseAccounting* accounting);

// A block's routed half as a step of the run computes it.
struct StepShape {
    std::int64_t block = 0;
    std::int64_t hidden = 0;  // the experts' input and output width
    std::int64_t width = 0;   // their inner width
    float swiGLULimit = 0;
    bool bfloat16 = true;      // the input's type: bfloat16, else float32
    bool referenceFP8 = true;  // the FP8 round trip before w2
};

// apply's sums computed by `step` (the run's one-token step, whose scratch stays) from the block's
// routed experts fetched as one set: ids T rows of k experts, weights T·k float32 routing weights
// (token-major), input [T, hidden] float32 after the experts' activation round trip. Gives
// [T, hidden] float32, evaluated. Throws what the source, the tiles and the kernels throw.
tensor::array stepSums(RoutedExpertStep& step, DeepSeekV41RoutedExpertSource& source, const StepShape& shape,
                       const ExpertIds& ids, const float* weights, const float* input);

}  // namespace corvane::DeepSeekV41RoutedExperts
