// The mixture-of-experts feed-forward that ends every DeepSeek V4 layer: the hyper-connection
// stream mixed down to one branch input, normalised, routed (learned or token-hash), run through
// the routed experts and the shared expert, and merged back into the stream. Stateless. The routed
// half is computed from the experts' tiles in place; for one token with the run's one-token step,
// the shared expert's gate and the merge are recorded stages (the same values).
#pragma once

#include <cstdint>
#include <functional>

#include "deepseek-v4/layers/LayerCompute.hpp"
#include "deepseek-v4/operators/DeepSeekV4Router.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/step/ExpertTiles.hpp"
#include "experts/step/OneTokenStep.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV4MoEFFN {

// Built by the calling layer from its own geometry; checked by apply.
struct Geometry {
    std::int64_t layer = 0;
    std::int64_t hiddenSize = 0;
    std::int64_t hyperConnectionMultiplicity = 0;
    std::int64_t hyperConnectionSinkhornIterations = 0;
    float hyperConnectionEpsilon = 0;
    float rmsNormEpsilon = 0;
    std::int64_t expertCount = 0;
    std::int64_t expertsPerToken = 0;
    std::int64_t sharedIntermediateSize = 0;
    bool normalizeRoutingWeights = false;
    float routingScale = 0;
    // 0 (either sign) turns both SwiGLU clamps off.
    float swiGLULimit = 0;

    bool isValid() const;
    friend bool operator==(const Geometry&, const Geometry&) = default;
};

// A shared-expert projection: [rows, in] → [rows, out], or throws.
using Projection = std::function<tensor::array(const tensor::array&)>;
// Throws once the run has been cancelled.
using CancellationCheck = std::function<void()>;

struct Result {
    tensor::array residual = tensor::array(0.0f);  // [T, n, H]
    DeepSeekV4Router::Selection routing;
};

// residual [T, n, H]; ffnNorm [H]; router [E, H]; ffnHyperFunction [n(n+2), n·H]; ffnHyperScale
// [3]; ffnHyperBase [n(n+2)]. Every shape and type is checked before any tensor work (throws
// DeepSeekV4Error, configuration); errors of the cancellation check, the projections, the
// hyper-connections, the router and the experts pass through. The new residual is queued for
// asynchronous evaluation, not awaited. With accounting, the optional bias sweep is booked on
// finitenessSweep and gpuWait, the final submission on gpuSubmit. The routed half is computed by the
// routed step from the experts' tiles in place (branch input bfloat16 or float32, else refused as
// the step refuses it), for one token (the run's step's, when given) or a block (a step of the
// call's own); with a step, one token and float32 branch input, the dense stages around it are the
// step's recorded stages. The pre-mix's split runs as the compute's compiled split when given.
Result apply(const tensor::array& residual, const DeepSeekV4Router::Choice& route, const tensor::array& ffnNorm,
             const tensor::array& router, const tensor::array& ffnHyperFunction, const tensor::array& ffnHyperScale,
             const tensor::array& ffnHyperBase, const Projection& sharedGate, const Projection& sharedDown,
             const Projection& sharedUp, const Geometry& geometry, RoutedExpertTiles& experts,
             const CancellationCheck& checkCancellation, DeepSeekV4PhaseAccounting* phaseAccounting,
             bool validateFiniteness, const DeepSeekV4LayerCompute& compute = {});

}  // namespace corvane::DeepSeekV4MoEFFN
