#include "kimi-k3/operators/K3KDA.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "experts/step/RoutedExpertStep.hpp"
#include "kimi-k3/model/K3Projection.hpp"
#include "kimi-k3/operators/K3Activation.hpp"
#include "kimi-k3/operators/K3Norm.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/text/NumberText.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace corvane::K3KDA {

namespace {

using tensor::array;
using tensor::Shape;

int dimension(std::int64_t value) { return static_cast<int>(value); }

// Row t of a [T, ...] array without its first axis.
array row(const array& a, int t) {
    Shape start(a.ndim(), 0);
    Shape stop = a.shape();
    start[0] = t;
    stop[0] = t + 1;
    Shape rest(a.shape().begin() + 1, a.shape().end());
    return tensor::reshape(tensor::slice(a, start, stop), rest);
}

// Evaluated dense float32 values of `a`.
array kdaDenseFloats(const array& a) {
    array dense = tensor::contiguous(tensor::astype(a, tensor::float32));
    dense.eval();
    return dense;
}

std::pair<array, float*> newFloats(const Shape& shape) {
    auto* values = new float[std::max<std::size_t>(tensor::shape_size(shape), 1)];
    return {array(values, shape, tensor::float32, [](void* data) { delete[] static_cast<float*>(data); }), values};
}

// The widest key dimension the host recurrence sums in one chunk of the library's reductions (the
// order fixedOrderSum takes).
constexpr int hostRecurrenceMaxKeyDim = 1024;

// The recurrence of `recurrence` over many tokens, on the host: the graph's element-wise steps and
// sums value for value (each product rounded on its own, every sum in the library's order), with no
// graph node per token. Each value column (head h, column j) of the state is its own recurrence, so
// the columns run in parallel.
Recurrence hostRecurrence(const array& q, const array& k, const array& v, const array& logDecay, const array& beta,
                          const std::optional<array>& initialState) {
    const int tokens = q.shape(0);
    const int heads = v.shape(1);
    const int keyDim = q.shape(2);
    const int valueDim = v.shape(2);
    const array qs = kdaDenseFloats(q), ks = kdaDenseFloats(k), vs = kdaDenseFloats(v), betas = kdaDenseFloats(beta);
    // exp is element-wise: one pass over every token gives each token's row the values its own would.
    const array decay = kdaDenseFloats(tensor::exp(logDecay));
    std::optional<array> initial;
    if (initialState) initial = kdaDenseFloats(*initialState);
    // Plain pointers, not structured bindings: the column lambda below captures them.
    const std::pair<array, float*> outputBuffer = newFloats({tokens, heads, valueDim});
    const std::pair<array, float*> stateBuffer = newFloats({heads, keyDim, valueDim});
    float* const out = outputBuffer.second;
    float* const state = stateBuffer.second;
    const float* qv = qs.data<float>();
    const float* kv = ks.data<float>();
    const float* vv = vs.data<float>();
    const float* bv = betas.data<float>();
    const float* ev = decay.data<float>();
    const float* sv = initial ? initial->data<float>() : nullptr;
    const auto columns = static_cast<std::size_t>(heads) * static_cast<std::size_t>(valueDim);
    const auto dk = static_cast<std::size_t>(keyDim);
    const auto dv = static_cast<std::size_t>(valueDim);
    const auto hd = static_cast<std::size_t>(heads) * dk;
    tensor::parallel_for(columns, 8, [&](std::size_t begin, std::size_t end) {
        std::vector<float> column(dk), product(dk);
        for (std::size_t c = begin; c < end; ++c) {
            const std::size_t h = c / dv;
            const std::size_t j = c % dv;
            for (std::size_t i = 0; i < dk; ++i) column[i] = sv != nullptr ? sv[(h * dk + i) * dv + j] : 0.0f;
            for (std::size_t t = 0; t < static_cast<std::size_t>(tokens); ++t) {
                const float* qt = qv + t * hd + h * dk;
                const float* kt = kv + t * hd + h * dk;
                const float* et = ev + t * hd + h * dk;
                const float b = bv[t * static_cast<std::size_t>(heads) + h];
                for (std::size_t i = 0; i < dk; ++i) {
                    column[i] = column[i] * et[i];  // decayed
                    product[i] = kt[i] * column[i];
                }
                const float difference = vv[(t * static_cast<std::size_t>(heads) + h) * dv + j] -
                                         RoutedExpertStep::fixedOrderSum(product.data(), dk, 1);
                for (std::size_t i = 0; i < dk; ++i) {
                    const float write = b * kt[i];
                    const float update = write * difference;
                    column[i] = column[i] + update;
                    product[i] = qt[i] * column[i];
                }
                out[(t * static_cast<std::size_t>(heads) + h) * dv + j] =
                    RoutedExpertStep::fixedOrderSum(product.data(), dk, 1);
            }
            for (std::size_t i = 0; i < dk; ++i) state[(h * dk + i) * dv + j] = column[i];
        }
    });
    return Recurrence{outputBuffer.first, stateBuffer.first, {}};
}

}  // namespace

array tapRows(const array& taps) {
    const int channels = taps.shape(0);
    const int kernel = taps.shape(1);
    // Dense float taps (a bound layer's mapped weights) widen on the host, with no graph node.
    array dense = taps;
    dense.eval();
    const tensor::Dtype type = dense.dtype();
    if (!dense.flags().row_contiguous ||
        (type != tensor::float32 && type != tensor::bfloat16 && type != tensor::float16)) {
        array rows = tensor::contiguous(tensor::astype(tensor::transpose(dense), tensor::float32));
        rows.eval();
        return rows;
    }
    auto [rows, out] = newFloats({kernel, channels});
    const auto widen = [&, out = out](const auto* source) {
        for (int c = 0; c < channels; ++c) {
            for (int i = 0; i < kernel; ++i) {
                out[static_cast<std::size_t>(i) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                    static_cast<float>(source[static_cast<std::size_t>(c) * static_cast<std::size_t>(kernel) +
                                              static_cast<std::size_t>(i)]);
            }
        }
    };
    if (type == tensor::float32) widen(dense.data<float>());
    if (type == tensor::bfloat16) widen(dense.data<tensor::bfloat16_t>());
    if (type == tensor::float16) widen(dense.data<tensor::float16_t>());
    return rows;
}

std::vector<array> convolutionRowsOf(const Weights& weights) {
    if (weights.convolutionRows.size() == 3) return weights.convolutionRows;
    return {tapRows(weights.qConv), tapRows(weights.kConv), tapRows(weights.vConv)};
}

std::pair<array, array> shortConvolution(const array& x, const array& rows,
                                         const std::optional<array>& previousWindow) {
    using namespace tensor;
    const int tokens = x.shape(0);
    const int channels = x.shape(1);
    const int kernel = rows.shape(0);
    const array history = previousWindow ? *previousWindow : zeros({kernel - 1, channels}, float32);
    const array padded = concatenate({history, astype(x, float32)}, 0);
    // One token: its window is the whole padded block, so one product covers every tap.
    const std::optional<array> products = tokens == 1 ? std::optional(multiply(padded, rows)) : std::nullopt;
    array y = zeros({tokens, channels}, float32);
    for (int i = 0; i < kernel; ++i) {
        const array product =
            products ? slice(*products, {i, 0}, {i + 1, channels})
                     : multiply(slice(padded, {i, 0}, {i + tokens, channels}), slice(rows, {i, 0}, {i + 1, channels}));
        y = add(y, product);
    }
    const array newWindow = slice(padded, {tokens, 0}, {tokens + kernel - 1, channels});
    return {K3Activation::silu(y), newWindow};
}

array logDecay(const array& gate, const array& aLog, const array& dtBias, std::optional<float> lowerBound) {
    using namespace tensor;
    const int heads = gate.shape(-2);
    const int dim = gate.shape(-1);
    const array z = add(astype(gate, float32), astype(reshape(dtBias, {heads, dim}), float32));
    const array a = exp(astype(reshape(aLog, {heads, 1}), float32));
    if (!lowerBound) return negative(multiply(a, K3Activation::softplus(z)));
    return multiply(array(*lowerBound, float32), sigmoid(multiply(a, z)));
}

Recurrence recurrence(const array& q, const array& k, const array& v, const array& logDecay, const array& beta,
                      const std::optional<array>& initialState, bool capture) {
    using namespace tensor;
    const int tokens = q.shape(0);
    // A block of tokens without per-token states: on the host, without a graph node per token.
    if (!capture && tokens > 1 && q.shape(2) <= hostRecurrenceMaxKeyDim) {
        return hostRecurrence(q, k, v, logDecay, beta, initialState);
    }
    array state = initialState ? *initialState : zeros({v.shape(1), q.shape(2), v.shape(2)}, float32);
    std::vector<array> outputs;
    std::vector<array> states;
    outputs.reserve(static_cast<std::size_t>(tokens));
    for (int t = 0; t < tokens; ++t) {
        const array qt = row(q, t);  // [H, Dk]
        const array kt = row(k, t);
        const array vt = row(v, t);  // [H, Dv]
        const array decayed = multiply(state, expand_dims(exp(row(logDecay, t)), 2));
        const array prediction = sum(multiply(expand_dims(kt, 2), decayed), 1);  // [H, Dv]
        const array write = multiply(expand_dims(row(beta, t), 1), kt);          // [H, Dk]
        state = add(decayed, multiply(expand_dims(write, 2), expand_dims(subtract(vt, prediction), 1)));
        outputs.push_back(sum(multiply(expand_dims(qt, 2), state), 1));
        if (capture) states.push_back(state);
    }
    return Recurrence{stack(outputs, 0), state, std::move(states)};
}

Result forward(const array& x, const Weights& w, std::int64_t heads, std::int64_t headDim,
               std::optional<float> gateLowerBound, const std::optional<State>& previous, float eps,
               bool capturePerPositionStates) {
    using namespace tensor;
    const int tokens = x.shape(0);
    const int h = dimension(heads);
    const int d = dimension(headDim);
    const Shape perHead{tokens, h, d};

    const array qProj = K3Projection::linear(x, w.qProj);
    const array kProj = K3Projection::linear(x, w.kProj);
    const array vProj = K3Projection::linear(x, w.vProj);
    const std::vector<array> rows = convolutionRowsOf(w);
    auto [qConv, convQ] = shortConvolution(qProj, rows[0], previous ? std::optional(previous->convQ) : std::nullopt);
    auto [kConv, convK] = shortConvolution(kProj, rows[1], previous ? std::optional(previous->convK) : std::nullopt);
    auto [vConv, convV] = shortConvolution(vProj, rows[2], previous ? std::optional(previous->convV) : std::nullopt);
    const array gateRaw = reshape(K3Projection::linear(K3Projection::linear(x, w.fAProj), w.fBProj), perHead);
    const array betaRaw = astype(K3Projection::linear(x, w.bProj), float32);

    const array qn = K3Norm::l2Normalize(reshape(qConv, perHead), 1e-6f);
    const array kn = K3Norm::l2Normalize(reshape(kConv, perHead), 1e-6f);
    const array v = reshape(vConv, perHead);
    const array beta = sigmoid(betaRaw);
    const array g = logDecay(gateRaw, w.aLog, w.dtBias, gateLowerBound);
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(headDim)));
    const array qs = multiply(qn, array(scale, float32));

    std::optional<array> initial;
    if (previous) initial = transpose(previous->recurrent, {0, 2, 1});
    Recurrence steps = recurrence(qs, kn, v, g, beta, initial, capturePerPositionStates);

    const array outputGateRaw = reshape(K3Projection::linear(x, w.gProj), perHead);
    const array oNorm = K3Norm::gatedRMSNorm(steps.outputs, outputGateRaw, w.oNormWeight, eps);
    const array output = K3Projection::linear(reshape(oNorm, {tokens, h * d}), w.oProj);
    const array recurrentVFirst = transpose(steps.finalState, {0, 2, 1});

    State state{convQ, convK, convV, recurrentVFirst};
    Trace trace{qProj,           kProj,         vProj,         qConv, kConv, vConv, convQ, convK,
                convV,           gateRaw,       betaRaw,       qn,    kn,    beta,  g,     std::move(steps.states),
                recurrentVFirst, steps.outputs, outputGateRaw, oNorm, output};
    return Result{output, std::move(state), std::move(trace)};
}

array resolveALog(const array& aLog, std::int64_t heads, std::int64_t headDim) {
    using namespace tensor;
    const auto count = static_cast<std::int64_t>(aLog.size());
    const std::string n = std::to_string(count);
    const std::string h = std::to_string(heads);
    const std::string d = std::to_string(headDim);
    if (count == heads) return aLog;
    if (count < heads) {
        throw TinyK3Error::unsupportedArchitecture("A_log has " + n + " entries, fewer than the " + h +
                                                   " heads the gate indexes; the gate cannot be bound.");
    }
    if (count != headDim) {
        throw TinyK3Error::unsupportedArchitecture("A_log has " + n + " entries, which is neither the head count (" +
                                                   h + ") nor the head dimension (" + d +
                                                   "); the gate cannot be bound.");
    }
    const array flat = flatten(aLog);
    const array tail = astype(slice(flat, {dimension(heads)}, {dimension(headDim)}), float32);
    const auto tailSum = sum(abs(tail)).item<float>();
    if (tailSum != 0.0f) {
        throw TinyK3Error::unsupportedArchitecture(
            "A_log has " + d + " entries against " + h + " heads, and entries " + h + "..<" + d +
            " are not zero (sum |tail| = " + shortestText(tailSum) +
            "). The per-head reading assumes those are storage padding; they are not, so the decay's semantics are "
            "unresolved and binding is refused (K3KDA.resolveALog).");
    }
    return slice(flat, {0}, {dimension(heads)});
}

}  // namespace corvane::K3KDA
