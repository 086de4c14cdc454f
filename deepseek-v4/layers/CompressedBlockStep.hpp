// One step of a compressed V4 layer kind (ratio 4 or ratio 128) once its tensors and projections
// are at hand, shared by the in-memory and layer-unit forms: the attention head (pre-mix, norms),
// the kind's projections of it, its attention's prefill (no state given) or decode (a state
// given), then the output projection, the merge and the feed-forward over `route`. `Attention` is
// the kind's attention part: its `AttentionState`, its `projected` inputs of the normed rows and
// its `parameters` from the held tensors; the `prefill` and `decode` are those of the attention
// operator the inputs belong to, found in its namespace.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "deepseek-v4/layers/ArtifactExecutionIdentity.hpp"
#include "deepseek-v4/layers/BlockSteps.hpp"
#include "deepseek-v4/layers/LayerKindRecords.hpp"
#include "deepseek-v4/operators/DeepSeekV4AttentionIndices.hpp"

namespace corvane::v4layers {

template <typename AttentionState>
struct CompressedStepResult {
    DeepSeekV4MoEFFN::Result ffn;
    DeepSeekV4IndexLists indices;                  // a prefill's
    std::optional<AttentionState> attentionState;  // a decode's, and a prefill's given a position limit
};

// A prefill up to `positionLimit` when `state` is null, else a decode at `position` on `*state`.
template <typename Attention, typename Tensors, typename Geometry, typename Projections>
CompressedStepResult<typename Attention::AttentionState> compressedStep(
    const tensor::array& residual, const Tensors& w, const Geometry& g, const Projections& p,
    const DeepSeekV4Router::Choice& route, RoutedExpertTiles& experts, std::optional<std::int64_t> positionLimit,
    std::int64_t position, const typename Attention::AttentionState* state, const std::function<void()>& check,
    DeepSeekV4PhaseAccounting* accounting, bool validateFiniteness, const DeepSeekV4LayerCompute& compute = {}) {
    const AttentionHead head = attentionHead(residual, w, g, p, check, accounting, validateFiniteness, compute);
    const auto projected = Attention::projected(head.normed, head.queryRow, p);
    const auto parameters = Attention::parameters(w);
    CompressedStepResult<typename Attention::AttentionState> ran;
    tensor::array attention(0.0f);
    if (state) {
        auto next = decode(projected, parameters, g.attention, position, *state, check, accounting, validateFiniteness,
                           nullptr, compute.step);
        attention = std::move(next.attention);
        ran.attentionState = std::move(next.state);
    } else {
        auto first = prefill(projected, parameters, g.attention, positionLimit.value_or(0), !positionLimit.has_value(),
                             check, accounting, validateFiniteness);
        attention = std::move(first.attention);
        ran.indices = std::move(first.indices);
        ran.attentionState = std::move(first.state);
    }
    ran.ffn = outputFeedForward(attention, residual, head.premix.split, route, w, g, p, experts, check, accounting,
                                validateFiniteness, compute);
    return ran;
}

// The kind's results of a step: its state (`State{attention state, geometry, identity}`) made
// when the step left an attention state, which a decode always does.
template <typename State, typename AttentionState, typename Geometry>
LayerPrefillResult<State> compressedPrefillResult(CompressedStepResult<AttentionState>&& ran, const Geometry& g,
                                                  const std::optional<ArtifactExecutionIdentity>& identity) {
    LayerPrefillResult<State> result{std::move(ran.ffn.residual), std::move(ran.ffn.routing), std::move(ran.indices),
                                     std::nullopt};
    if (ran.attentionState) result.state = State{std::move(*ran.attentionState), g, identity};
    return result;
}
template <typename State, typename AttentionState, typename Geometry>
LayerDecodeResult<State> compressedDecodeResult(CompressedStepResult<AttentionState>&& ran, const Geometry& g,
                                                const std::optional<ArtifactExecutionIdentity>& identity) {
    return {std::move(ran.ffn.residual), std::move(ran.ffn.routing),
            State{std::move(*ran.attentionState), g, identity}};
}

}  // namespace corvane::v4layers
