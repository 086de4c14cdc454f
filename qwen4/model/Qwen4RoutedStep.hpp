// The routed half of a Qwen4 mixture-of-experts block on the routed step: the chosen experts'
// gate and up products, SiLU(gate) x up, the down products, all as grouped products over the
// tiles in place on the pool, then the weighted sum over the choices. Every value is rounded where
// the array expression of the block rounds it (the products and element-wise steps to their
// result dtype, the sum in the library's reduction order), so the output has the bits of
//   astype(sum(down(silu(gate x) * up x) * weights, 1), x.dtype)
// over the same weights: Qwen4 supplies the step its activation and the rounding and weighting of
// the down rows. The step keeps the scratch between calls. Over a streamed store a block of
// several positions runs in runs of experts instead (finishInRuns, the routed step's runs): each
// run's tiles read with the next run's behind them, its products over them as they land, every
// row that chose one of its experts at once; the bits are the same. Use from the decode thread.
#pragma once

#include <cstdint>
#include <vector>

#include "experts/step/RoutedExpertStep.hpp"
#include "qwen4/operators/Qwen4Router.hpp"
#include "qwen4/store/Qwen4ExpertTiles.hpp"
#include "tensor/core/Array.hpp"
#include "tensor/core/Dtype.hpp"

namespace corvane {

class Qwen4RoutedStep {
public:
    // Takes the routing and starts every tile read of the layer's chosen experts.
    void begin(RoutedExpertStep& step, RoutedExpertTiles& tiles, std::int64_t layer,
               const Qwen4Router::Selection& selection);
    // x [T, hidden] (evaluated here with the routing weights): the weighted sum [T, hidden] in
    // x's dtype, after begin with the same selection. Throws Qwen4Error (operatorInput) for an
    // x that does not match the routing or the tiles' input width (or tiles whose projections do
    // not chain), and what the tiles and the kernels throw.
    tensor::array finish(RoutedExpertStep& step, RoutedExpertTiles& tiles, std::int64_t layer, const tensor::array& x,
                         const Qwen4Router::Selection& selection);
    // The same sum as finish, each value already rounded to x's dtype, held in float32 (evaluated):
    // finish gives it in x's dtype.
    tensor::array finishRows(RoutedExpertStep& step, RoutedExpertTiles& tiles, std::int64_t layer,
                             const tensor::array& x, const Qwen4Router::Selection& selection);

    // finish's weighted sum over a streamed store's tiles, run by run: `runs` lists every expert
    // the selection chose exactly once, in runs (distinct ids). A run's reads go to the pipeline
    // with the next run's behind them (every run's at once with `readAllFirst`), and its gate, up
    // and down products run as its tiles land. What the call holds (the down rows of every choice,
    // a run's gate and up rows) is given back when it returns. Throws Qwen4Error (operatorInput)
    // for an x that does not match the routing, std::invalid_argument for runs that do not, and
    // what the tiles and the kernels throw (every read still prefetched given back first).
    tensor::array finishInRuns(Qwen4ExpertTiles& tiles, std::int64_t layer, const tensor::array& x,
                               const Qwen4Router::Selection& selection,
                               const std::vector<std::vector<std::int64_t>>& runs, bool readAllFirst);

    // The element-wise SiLU(gate) x up of the array expression in `dtype`: gate and up rounded
    // to it, then sigmoid, the product with gate and the product with up, each rounded to it.
    static void siluGatedValues(tensor::Dtype dtype, const float* gate, const float* up, float* out, std::size_t count);
};

}  // namespace corvane
