// The gated DeltaNet: checks, the lazily built recurrence and the byte estimates.
#include "qwen4/operators/Qwen4GatedDeltaNet.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "array-bridge/operators/L2Normalize.hpp"
#include "array-bridge/operators/Softplus.hpp"
#include "qwen4/operators/Qwen4OperatorInput.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane::Qwen4GatedDeltaNet {
namespace {

using Kind = Qwen4GatedDeltaNetError::Kind;
using tensor::array;

[[noreturn]] void fail(Kind kind, std::string message) { throw Qwen4GatedDeltaNetError(kind, std::move(message)); }

// Array axes are 32-bit ints, so sizes up to this value survive the casts in this code.
constexpr std::int64_t axisMax = std::numeric_limits<std::int32_t>::max();

bool isFloat(tensor::Dtype d) { return d == tensor::float16 || d == tensor::float32 || d == tensor::bfloat16; }
std::string dtypeName(tensor::Dtype d) { return std::string(tensor::dtype_name(d)); }

void checkMatrix(const AffineWeights& w, const char* name, std::int64_t out, std::int64_t in) {
    if (w.experts()) fail(Kind::weights, std::string(name) + " is an expert stack, not a matrix");
    if (w.outFeatures() != out || w.inFeatures() != in) {
        fail(Kind::weights, std::string(name) + " is " + std::to_string(w.outFeatures()) + " x " +
                                std::to_string(w.inFeatures()) + ", the geometry needs " + std::to_string(out) + " x " +
                                std::to_string(in));
    }
}

// Drops the trailing unit axis if there is one, so that forward can slice the kernel by column as
// [C, K].
array convWeight(const array& conv, const Geometry& g) {
    const int C = static_cast<int>(g.convDim()), K = static_cast<int>(g.convKernel);
    if (conv.shape() == tensor::Shape{C, K}) return conv;
    if (conv.shape() == tensor::Shape{C, K, 1}) return tensor::reshape(conv, {C, K});
    fail(Kind::weights, "conv1d.weight is " + qwen4ops::shapeList(conv.shape()) + ", the geometry needs [" +
                            std::to_string(C) + ", " + std::to_string(K) + "] or [" + std::to_string(C) + ", " +
                            std::to_string(K) + ", 1]");
}

void checkVector(const array& v, const char* name, std::int64_t length) {
    if (v.ndim() != 1 || v.shape(0) != length) {
        fail(Kind::weights, std::string(name) + " is " + qwen4ops::shapeList(v.shape()) + ", the geometry needs [" +
                                std::to_string(length) + "]");
    }
}

// The `true` asks for the transposed weight: matrices are stored [out, in], so rows [T, in] give
// [T, out].
array product(const array& x, const AffineWeights& w) {
    return tensor::quantized_matmul(x, w.packed(), w.scales(), w.biases(), true, static_cast<int>(w.groupSize()),
                                    static_cast<int>(w.bits()), "affine");
}

array rows(const array& a, int start, int stop) { return tensor::slice(a, {start, 0}, {stop, a.shape(1)}); }

}  // namespace

void Geometry::validate() const {
    const std::pair<const char*, std::int64_t> fields[] = {{"hidden", hidden},
                                                           {"keyHeads", keyHeads},
                                                           {"valueHeads", valueHeads},
                                                           {"keyHeadDim", keyHeadDim},
                                                           {"valueHeadDim", valueHeadDim}};
    // Must come before the head check, which divides by keyHeads.
    for (const auto& [name, value] : fields) {
        if (value < 1) fail(Kind::geometry, std::string(name) + " must be positive, got " + std::to_string(value));
    }
    // forward repeats each key head valueHeads / keyHeads times to pair it with value heads; 32
    // over 16 gives 2, while 30 over 16 would leave value heads without a partner.
    if (valueHeads % keyHeads != 0) {
        fail(Kind::geometry, std::to_string(valueHeads) + " value heads are not a whole multiple of " +
                                 std::to_string(keyHeads) + " key heads");
    }
    // The state carries convKernel - 1 earlier rows, so a width of 1 would leave that history
    // empty.
    if (convKernel < 2) {
        fail(Kind::geometry, "the convolution kernel must be at least 2 wide, got " + std::to_string(convKernel));
    }
    // The sign bit rejects negative numbers and -0, the all-zero pattern rejects +0, and isfinite
    // rejects infinity and NaN. Testing bits keeps a tiny subnormal apart from zero whatever the
    // floating-point mode.
    const auto bits = std::bit_cast<std::uint32_t>(eps);
    if ((bits >> 31) != 0 || bits == 0 || !std::isfinite(eps)) fail(Kind::geometry, "eps must be finite and positive");
    // Derived sizes become array axes: each must fit one.
    std::int64_t key = 0, value = 0, conv = 0;
    // For 16 key heads of 128 and 32 value heads of 128, key is 2048, value 4096 and conv 2 * 2048
    // + 4096 = 8192. Since every factor is positive, a conv within the limit also bounds key,
    // value and keyHeads, which need no test of their own.
    if (__builtin_mul_overflow(keyHeads, keyHeadDim, &key) ||
        __builtin_mul_overflow(valueHeads, valueHeadDim, &value) ||
        __builtin_mul_overflow(key, std::int64_t{2}, &conv) || __builtin_add_overflow(conv, value, &conv) ||
        hidden > axisMax || conv > axisMax || convKernel > axisMax || valueHeads > axisMax || keyHeadDim > axisMax ||
        valueHeadDim > axisMax) {
        fail(Kind::geometry, "derived sizes overflow: " + std::to_string(keyHeads) + " x " +
                                 std::to_string(keyHeadDim) + " key and " + std::to_string(valueHeads) + " x " +
                                 std::to_string(valueHeadDim) + " value channels");
    }
}

std::int64_t Geometry::keyDim() const { return keyHeads * keyHeadDim; }
std::int64_t Geometry::valueDim() const { return valueHeads * valueHeadDim; }
// Queries and keys take keyDim channels each and the values take the rest; forward slices the
// convolved channels in this order.
std::int64_t Geometry::convDim() const { return 2 * keyDim() + valueDim(); }

// The numbers are matched to fields by position, so reordering the fields could change this
// geometry without a compile error.
Geometry Geometry::reference() { return Geometry{2048, 16, 32, 128, 128, 4, 1e-6f}; }

// The comma expression in the first initialiser validates the geometry and checks all five
// matrices while the parameters are still intact. That depends on inProjQKV being declared ahead
// of the members that move from them, because members initialise in declaration order, not in the
// order written here.
Weights::Weights(AffineWeights qkv, AffineWeights z, AffineWeights b, AffineWeights a, AffineWeights out,
                 tensor::array convIn, tensor::array aLogIn, tensor::array dtBiasIn, tensor::array normIn,
                 const Geometry& g)
    : inProjQKV((g.validate(), checkMatrix(qkv, "in_proj_qkv", g.convDim(), g.hidden),
                 checkMatrix(z, "in_proj_z", g.valueDim(), g.hidden),
                 checkMatrix(b, "in_proj_b", g.valueHeads, g.hidden),
                 checkMatrix(a, "in_proj_a", g.valueHeads, g.hidden),
                 checkMatrix(out, "out_proj", g.hidden, g.valueDim()), std::move(qkv))),
      inProjZ(std::move(z)),
      inProjB(std::move(b)),
      inProjA(std::move(a)),
      outProj(std::move(out)),
      conv(convWeight(convIn, g)),
      aLog(std::move(aLogIn)),
      dtBias(std::move(dtBiasIn)),
      normWeight(std::move(normIn)) {
    // The vector parameters have been moved from by now, so these checks must read the members.
    checkVector(aLog, "A_log", g.valueHeads);
    checkVector(dtBias, "dt_bias", g.valueHeads);
    checkVector(normWeight, "norm.weight", g.valueHeadDim);
    // Any mix of the three float types is accepted, since forward casts each of these arrays to
    // the type it computes in.
    const std::pair<const char*, const array*> floats[] = {
        {"conv1d.weight", &conv}, {"A_log", &aLog}, {"dt_bias", &dtBias}, {"norm.weight", &normWeight}};
    for (const auto& [name, value] : floats) {
        if (!isFloat(value->dtype())) {
            fail(Kind::weights, std::string(name) + " must be floating point, got " + dtypeName(value->dtype()));
        }
    }
}

// With a kernel of 4, 8192 float16 channels and 32 heads of 128 x 128, this is 3 * 8192 * 2 + 32 *
// 128 * 128 * 4 = 2146304 bytes.
std::int64_t State::residentBytes() const {
    return static_cast<std::int64_t>(convInputs.nbytes() + recurrent.nbytes());
}

// Evaluates both arrays in one pass and returns a copy of the handles, so the next step starts
// from computed values instead of extending the pending graph.
State State::evaluate() const {
    tensor::eval({convInputs, recurrent});
    return *this;
}

// The zero rows act as left padding for the first block's convolution. The recurrent part is
// float32 whatever the activation dtype, because forward updates it in float32.
State zeroState(const Geometry& g, tensor::Dtype dtype) {
    g.validate();
    return State{tensor::zeros({static_cast<int>(g.convKernel - 1), static_cast<int>(g.convDim())}, dtype),
                 tensor::zeros(
                     {static_cast<int>(g.valueHeads), static_cast<int>(g.keyHeadDim), static_cast<int>(g.valueHeadDim)},
                     tensor::float32),
                 0};
}

void validateState(const Geometry& g, tensor::Dtype activation, const State& state) {
    const tensor::Shape conv{static_cast<int>(g.convKernel - 1), static_cast<int>(g.convDim())};
    if (state.convInputs.shape() != conv) {
        fail(Kind::state, "conv inputs are " + qwen4ops::shapeList(state.convInputs.shape()) + ", the geometry needs " +
                              qwen4ops::shapeList(conv));
    }
    // forward joins these rows to the new projections and cuts the next state from the result, so
    // a mixed dtype would carry on from call to call.
    if (state.convInputs.dtype() != activation) {
        fail(Kind::state, "conv inputs are " + dtypeName(state.convInputs.dtype()) + " and the activations " +
                              dtypeName(activation) + "; a state carries the activation dtype it was made with");
    }
    const tensor::Shape recurrent{static_cast<int>(g.valueHeads), static_cast<int>(g.keyHeadDim),
                                  static_cast<int>(g.valueHeadDim)};
    if (state.recurrent.shape() != recurrent || state.recurrent.dtype() != tensor::float32) {
        fail(Kind::state, "recurrent state is " + dtypeName(state.recurrent.dtype()) + " " +
                              qwen4ops::shapeList(state.recurrent.shape()) + ", the geometry needs float32 " +
                              qwen4ops::shapeList(recurrent));
    }
    if (state.positions < 0) fail(Kind::state, "positions must not be negative");
}

Output forward(const tensor::array& x, const Weights& w, const Geometry& g, const std::optional<State>& stateIn,
               std::int64_t keep, std::int64_t evaluationInterval,
               const std::function<void(std::int64_t)>& onEvaluation) {
    using namespace tensor;
    g.validate();
    if (x.ndim() != 2 || x.shape(0) < 1 || x.shape(1) != g.hidden) {
        fail(Kind::input, "x must be [T, " + std::to_string(g.hidden) + "] with T at least 1; got " +
                              qwen4ops::shapeList(x.shape()));
    }
    const Dtype A = x.dtype();
    if (!isFloat(A)) fail(Kind::input, "x must be floating point, got " + dtypeName(A));
    if (keep < 0) fail(Kind::input, "cannot keep " + std::to_string(keep) + " position states");
    const State state = stateIn ? *stateIn : zeroState(g, A);
    validateState(g, A, state);
    const int T = x.shape(0);
    // A request for more states than the block has positions is cut to T.
    const int kept = static_cast<int>(std::min<std::int64_t>(keep, T));
    const int K = static_cast<int>(g.convKernel), C = static_cast<int>(g.convDim());
    const int keyDim = static_cast<int>(g.keyDim()), Hk = static_cast<int>(g.keyHeads),
              Hv = static_cast<int>(g.valueHeads), Dk = static_cast<int>(g.keyHeadDim),
              Dv = static_cast<int>(g.valueHeadDim);

    const array qkv = astype(product(x, w.inProjQKV), A);
    const array z = astype(product(x, w.inProjZ), A);
    const array b = astype(product(x, w.inProjB), A);
    const array a = astype(product(x, w.inProjA), A);

    // Causal depthwise convolution over the window of the carried rows and this block.
    const array window = concatenate({state.convInputs, qkv}, 0);
    const array window32 = astype(window, float32);
    const array kernel = astype(w.conv, float32);
    const auto column = [&](int j) { return reshape(slice(kernel, {0, j}, {C, j + 1}), {1, C}); };
    // Output t is the sum over j of window row t + j times kernel column j, done for all t at once
    // with shifted slices. The last column therefore weighs the current position, row t + K - 1,
    // and no later row is read.
    array acc = multiply(rows(window32, 0, T), column(0));
    for (int j = 1; j < K; ++j) acc = add(acc, multiply(rows(window32, j, j + T), column(j)));
    // The trip through A drops the extra float32 precision before the next step; without it the
    // numbers would change whenever A is narrower than float32.
    const array c32 = astype(astype(acc, A), float32);
    const array convolved = astype(astype(multiply(c32, sigmoid(c32)), A), float32);

    array q = reshape(slice(convolved, {0, 0}, {T, keyDim}), {T, Hk, Dk});
    array k = reshape(slice(convolved, {0, keyDim}, {T, 2 * keyDim}), {T, Hk, Dk});
    const array v = reshape(slice(convolved, {0, 2 * keyDim}, {T, C}), {T, Hv, Dv});

    const array beta = astype(astype(sigmoid(astype(b, float32)), A), float32);
    // The product of a negated exponential and a softplus is not above zero, so decay stays
    // between 0 and 1. With A_log 0 and a softplus of 1, decay is exp(-1), about 0.37.
    const array gate =
        multiply(negative(exp(astype(w.aLog, float32))), softplus(add(astype(a, float32), astype(w.dtBias, float32))));
    const array decay = exp(gate);

    // The copies of a head stay next to each other: with r = 2, key heads 0, 1 become 0, 0, 1, 1
    // for value heads 0 to 3.
    const int r = Hv / Hk;
    if (r >= 2) {
        q = repeat(q, r, 1);
        k = repeat(k, r, 1);
    }
    k = l2Normalize(k, 1e-6f);
    // Only the queries are scaled by the root of Dk. The keys keep unit length, on which the write
    // step in the loop depends.
    q = divide(l2Normalize(q, 1e-6f), array(std::sqrt(static_cast<float>(Dk))));

    array S = state.recurrent;
    std::vector<array> outputs;
    std::vector<array> remembered;
    size_t sinceEvaluation = 0;
    // Positions run strictly in order, because each one reads and changes the S left by the one
    // before.
    for (int t = 0; t < T; ++t) {
        // Cuts position t out of the leading axis and reshapes the rest, which drops that axis.
        const auto at = [&](const array& m, Shape shape) {
            Shape start(m.ndim(), 0), stop = m.shape();
            start[0] = t;
            stop[0] = t + 1;
            return reshape(slice(m, start, stop), std::move(shape));
        };
        const array qt = at(q, {Hv, 1, Dk});
        const array kt = at(k, {Hv, 1, Dk});
        const array vt = at(v, {Hv, Dv});
        // The old state decays before it is read, so the correction below is measured against the
        // decayed memory.
        S = multiply(S, at(decay, {Hv, 1, 1}));
        const array kv = reshape(matmul(kt, S), {Hv, Dv});
        // Moves what the memory returns for this key a fraction beta towards the new value. With a
        // unit key, a stored 2, a value 6 and beta 0.5, delta is 2 and the key then reads 4; beta
        // 1 would replace the stored value.
        const array delta = multiply(subtract(vt, kv), at(beta, {Hv, 1}));
        S = add(S, multiply(reshape(kt, {Hv, Dk, 1}), reshape(delta, {Hv, 1, Dv})));
        // The query reads S after the write, so a position sees its own value.
        outputs.push_back(reshape(matmul(qt, S), {Hv, Dv}));
        // Keeps the state after each of the last `kept` positions: T = 5 and kept = 2 remember t =
        // 3 and 4. Later steps bind S to a new array and leave these entries as they are.
        if (t >= T - kept) remembered.push_back(S);
        // Keeps the lazy graph from growing with the whole block. With an interval of 16 and T =
        // 40 this runs after t = 15 and t = 31, and the last 8 positions stay pending. Each batch
        // takes S and only the outputs added since the previous one.
        if (evaluationInterval < T && (t + 1) % evaluationInterval == 0) {
            std::vector<array> batch{S};
            batch.insert(batch.end(), outputs.begin() + static_cast<std::ptrdiff_t>(sinceEvaluation), outputs.end());
            tensor::eval(batch);
            sinceEvaluation = outputs.size();
            if (onEvaluation) onEvaluation(t);
        }
    }

    const array O32 = astype(astype(stack(outputs, 0), A), float32);
    // Divides each head by the root mean square of its Dv values; the kept axis lets the factor
    // broadcast. eps inside the root keeps an all-zero head finite.
    const array n = multiply(O32, rsqrt(add(mean(multiply(O32, O32), -1, true), array(g.eps, float32))));
    array y = multiply(astype(w.normWeight, A), astype(n, A));
    y = multiply(astype(y, float32), sigmoid(astype(reshape(z, {T, Hv, Dv}), float32)));
    y = reshape(astype(y, A), {T, Hv * Dv});

    // The next history is the last K - 1 rows of the window. For a block shorter than that, older
    // rows stay in: K = 4 and T = 1 take rows 1 to 3, two carried and one new.
    Output result{product(y, w.outProj), State{contiguous(rows(window, T, T + K - 1)), S, state.positions + T}, {}};
    // Rebuilds the state as it stood after position i: the K - 1 window rows ending at that
    // position, with the matching S. `remembered` begins at position T - kept, hence the separate
    // index m.
    for (int i = T - kept, m = 0; i < T; ++i, ++m) {
        result.positionStates.push_back(
            State{contiguous(rows(window, i + 1, i + K)), remembered[static_cast<size_t>(m)], state.positions + i + 1});
    }
    return result;
}

Output prefill(const tensor::array& x, const Weights& w, const Geometry& g, const std::optional<State>& state,
               std::int64_t count) {
    if (count < 0) fail(Kind::input, "cannot keep " + std::to_string(count) + " position states");
    // Evaluates every 16 positions when the block is longer than that; a count above T yields T
    // states.
    return forward(x, w, g, state, count, 16);
}

std::pair<tensor::array, State> decode(const tensor::array& x, const Weights& w, const Geometry& g,
                                       const std::optional<State>& state) {
    // A bare [hidden] vector gains a leading axis, and the output keeps it: the result is [1,
    // hidden] for either input form.
    const tensor::array row = x.ndim() == 1 ? tensor::reshape(x, {1, x.shape(0)}) : x;
    if (row.ndim() != 2 || row.shape(0) != 1) {
        fail(Kind::input, "decode takes one position, [1, hidden] or [hidden]; got " + qwen4ops::shapeList(x.shape()));
    }
    // With a single position the interval of 16 is never reached, so the output and state come
    // back unevaluated, and no position states are kept.
    auto out = forward(row, w, g, state, 0, 16);
    return {out.output, out.state};
}

}  // namespace corvane::Qwen4GatedDeltaNet
