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
#include "tensor/core/Primitive.hpp"
#include "tensor/kernels/Elementwise.hpp"
#include "tensor/memory/Allocator.hpp"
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

std::pair<array, float*> newFloats(const Shape& shape) {
    auto* values = new float[std::max<std::size_t>(tensor::shape_size(shape), 1)];
    return {array(values, shape, tensor::float32, [](void* data) { delete[] static_cast<float*>(data); }), values};
}

// The widest key dimension the host recurrence sums in one chunk of the library's reductions (the
// order fixedOrderSum takes).
constexpr int hostRecurrenceMaxKeyDim = 1024;

// The recurrence's values as dense float32 rows: the kernel's input itself when it is, else
// widened into `scratch`.
const float* denseFloats(const array& a, std::vector<float>& scratch) {
    if (a.dtype() == tensor::float32 && a.flags().row_contiguous) return a.data<float>();
    scratch.resize(a.size());
    tensor::kernels::copy_into(a, scratch.data(), tensor::row_major_strides(a.shape()), tensor::float32);
    return scratch.data();
}

// The recurrence over a block of tokens as one graph node, evaluated on the host: the graph's
// element-wise steps and sums value for value (each product rounded on its own, every sum in the
// library's order), with no graph node per token. Inputs q, k [T, H, Dk], v [T, H, Dv], the decay
// exp(g) [T, H, Dk], beta [T, H] and, when carried, the state [H, Dk, Dv]; outputs [T, H, Dv] and
// the final state. Each value column (head h, column j) of the state is its own recurrence, so the
// columns run in parallel.
class DeltaRecurrence : public tensor::Primitive {
public:
    using Primitive::Primitive;
    const char* name() const override { return "K3DeltaRecurrence"; }

    void eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) override {
        const array& q = inputs[0];
        const int tokens = q.shape(0);
        const int heads = inputs[2].shape(1);
        const int keyDim = q.shape(2);
        const int valueDim = inputs[2].shape(2);
        std::vector<float> scratch[6];
        const float* qv = denseFloats(q, scratch[0]);
        const float* kv = denseFloats(inputs[1], scratch[1]);
        const float* vv = denseFloats(inputs[2], scratch[2]);
        const float* ev = denseFloats(inputs[3], scratch[3]);
        const float* bv = denseFloats(inputs[4], scratch[4]);
        const float* sv = inputs.size() > 5 ? denseFloats(inputs[5], scratch[5]) : nullptr;
        for (array& out : outputs) out.set_data(tensor::allocator::malloc(out.nbytes()));
        float* const out = outputs[0].data<float>();
        float* const state = outputs[1].data<float>();
        const auto columns = static_cast<std::size_t>(heads) * static_cast<std::size_t>(valueDim);
        const auto dk = static_cast<std::size_t>(keyDim);
        const auto dv = static_cast<std::size_t>(valueDim);
        const auto hd = static_cast<std::size_t>(heads) * dk;
        const auto headCount = static_cast<std::size_t>(heads);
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
                    const float b = bv[t * headCount + h];
                    for (std::size_t i = 0; i < dk; ++i) {
                        column[i] = column[i] * et[i];  // decayed
                        product[i] = kt[i] * column[i];
                    }
                    const float difference =
                        vv[(t * headCount + h) * dv + j] - RoutedExpertStep::fixedOrderSum(product.data(), dk, 1);
                    for (std::size_t i = 0; i < dk; ++i) {
                        const float write = b * kt[i];
                        const float update = write * difference;
                        column[i] = column[i] + update;
                        product[i] = qt[i] * column[i];
                    }
                    out[(t * headCount + h) * dv + j] = RoutedExpertStep::fixedOrderSum(product.data(), dk, 1);
                }
                for (std::size_t i = 0; i < dk; ++i) state[(h * dk + i) * dv + j] = column[i];
            }
        });
    }
};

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
    // Without per-token states: one node over every token, computed on the host.
    if (!capture && q.shape(2) <= hostRecurrenceMaxKeyDim) {
        std::vector<array> in{q, k, v, exp(logDecay), beta};
        if (initialState) in.push_back(*initialState);
        const Shape outputShape{tokens, v.shape(1), v.shape(2)};
        const Shape stateShape{v.shape(1), q.shape(2), v.shape(2)};
        std::vector<array> out =
            array::make_arrays({outputShape, stateShape}, {float32, float32},
                               std::make_shared<DeltaRecurrence>(default_stream(default_device())), in);
        return Recurrence{out[0], out[1], {}};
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
