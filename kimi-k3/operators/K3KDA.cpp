#include "kimi-k3/operators/K3KDA.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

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
// order its sums take).
constexpr int hostRecurrenceMaxKeyDim = 1024;

// The recurrence's values as dense float32 rows: the kernel's input itself when it is, else
// widened into `scratch`.
const float* recurrenceFloats(const array& a, std::vector<float>& scratch) {
    if (a.dtype() == tensor::float32 && a.flags().row_contiguous) return a.data<float>();
    scratch.resize(a.size());
    tensor::kernels::copy_into(a, scratch.data(), tensor::row_major_strides(a.shape()), tensor::float32);
    return scratch.data();
}

// The value columns a task of the recurrence updates together (the state rows' width at most).
constexpr std::size_t recurrenceColumnChunk = 16;

// Columns [first, first + width) of head h of the recurrence, over every token, with the state
// [H, Dk, Dv] updated in place. Each column's values are its own: decayed, the prediction summed
// over the key axis in the order of the library's reductions (eight running partials, the rest
// into the first, then their tree), the write, the update, the output's sum the same way. A chunk of columns runs those
// steps side by side, each column in the very order it would alone.
void recurrenceColumns(const float* qv, const float* kv, const float* vv, const float* ev, const float* bv,
                       std::size_t tokens, std::size_t heads, std::size_t dk, std::size_t dv, std::size_t h,
                       std::size_t first, std::size_t width, float* out, float* state) {
    float partial[8][recurrenceColumnChunk];
    float difference[recurrenceColumnChunk];
    const std::size_t blocked = dk - dk % 8;
    float* const rows = state + h * dk * dv + first;
    const auto sumPartials = [&](std::size_t c) {
        const float left = (partial[0][c] + partial[1][c]) + (partial[2][c] + partial[3][c]);
        const float right = (partial[4][c] + partial[5][c]) + (partial[6][c] + partial[7][c]);
        const float tree = left + right;
        return 0.0f + tree;
    };
    for (std::size_t t = 0; t < tokens; ++t) {
        const std::size_t at = t * heads * dk + h * dk;
        const float* qt = qv + at;
        const float* kt = kv + at;
        const float* et = ev + at;
        const float b = bv[t * heads + h];
        const float* vt = vv + (t * heads + h) * dv + first;
        std::fill(&partial[0][0], &partial[0][0] + 8 * recurrenceColumnChunk, 0.0f);
        for (std::size_t i = 0; i < dk; ++i) {
            float* row = rows + i * dv;
            float* sums = partial[i < blocked ? i % 8 : 0];
            const float decay = et[i];
            const float key = kt[i];
            for (std::size_t c = 0; c < width; ++c) {
                row[c] = row[c] * decay;  // decayed
                sums[c] += key * row[c];
            }
        }
        for (std::size_t c = 0; c < width; ++c) difference[c] = vt[c] - sumPartials(c);
        std::fill(&partial[0][0], &partial[0][0] + 8 * recurrenceColumnChunk, 0.0f);
        for (std::size_t i = 0; i < dk; ++i) {
            float* row = rows + i * dv;
            float* sums = partial[i < blocked ? i % 8 : 0];
            const float write = b * kt[i];
            const float query = qt[i];
            for (std::size_t c = 0; c < width; ++c) {
                const float update = write * difference[c];
                row[c] = row[c] + update;
                sums[c] += query * row[c];
            }
        }
        float* const outputs = out + (t * heads + h) * dv + first;
        for (std::size_t c = 0; c < width; ++c) outputs[c] = sumPartials(c);
    }
}

// The recurrence over a block of tokens as one graph node, evaluated on the host: the graph's
// element-wise steps and sums value for value (each product rounded on its own, every sum in the
// library's order), with no graph node per token. Inputs q, k [T, H, Dk], v [T, H, Dv], the decay
// exp(g) [T, H, Dk], beta [T, H] and, when carried, the state [H, Dk, Dv]; outputs [T, H, Dv] and
// the final state. Each value column (head h, column j) of the state is its own recurrence, so
// chunks of columns run in parallel.
class DeltaRecurrence : public tensor::Primitive {
public:
    using Primitive::Primitive;
    const char* name() const override { return "K3DeltaRecurrence"; }

    void eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) override {
        const array& q = inputs[0];
        const auto tokens = static_cast<std::size_t>(q.shape(0));
        const auto heads = static_cast<std::size_t>(inputs[2].shape(1));
        const auto dk = static_cast<std::size_t>(q.shape(2));
        const auto dv = static_cast<std::size_t>(inputs[2].shape(2));
        std::vector<float> scratch[6];
        const float* qv = recurrenceFloats(q, scratch[0]);
        const float* kv = recurrenceFloats(inputs[1], scratch[1]);
        const float* vv = recurrenceFloats(inputs[2], scratch[2]);
        const float* ev = recurrenceFloats(inputs[3], scratch[3]);
        const float* bv = recurrenceFloats(inputs[4], scratch[4]);
        for (array& out : outputs) out.set_data(tensor::allocator::malloc(out.nbytes()));
        float* const out = outputs[0].data<float>();
        float* const state = outputs[1].data<float>();
        if (inputs.size() > 5) {
            std::copy_n(recurrenceFloats(inputs[5], scratch[5]), heads * dk * dv, state);
        } else {
            std::fill_n(state, heads * dk * dv, 0.0f);
        }
        const std::size_t chunks = (dv + recurrenceColumnChunk - 1) / recurrenceColumnChunk;
        // Tasks of some thirty thousand multiply-adds at least: a decode's single token runs on
        // the calling thread.
        const std::size_t perTask = std::max<std::size_t>(tokens * dk * recurrenceColumnChunk, 1);
        const std::size_t grain = std::max<std::size_t>(1, (std::size_t{1} << 15) / perTask);
        tensor::parallel_for(heads * chunks, grain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t task = begin; task < end; ++task) {
                const std::size_t h = task / chunks;
                const std::size_t first = task % chunks * recurrenceColumnChunk;
                recurrenceColumns(qv, kv, vv, ev, bv, tokens, heads, dk, dv, h, first,
                                  std::min(recurrenceColumnChunk, dv - first), out, state);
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
