/*
 * Checks and prepares the rows that compressed attention works on. Layer, length and position
 * checks throw before work starts, while the preparation functions normalize queries or key-value
 * rows, turn their trailing rotary features and, for key-value and index rows, round the result. A
 * RowGeometry carries the sizes, rotary parameters, optional capture and optional step through
 * them. For a single row at a single position, a preparation can run as a named stage on that
 * step; otherwise the same arithmetic is built directly.
 */
#include "deepseek-v4/operators/CompressedAttentionSteps.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "array-bridge/operators/QwenNorm.hpp"
#include "deepseek-arithmetic/DeepSeekQuantization.hpp"
#include "deepseek-arithmetic/DeepSeekV4Compile.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-arithmetic/RotaryPairs.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/transforms/TransformOps.hpp"

namespace corvane::deepseekV4::compressedSteps {

using tensor::array;

namespace {

// The last axis of x split at `at`: [..., 0 ..< at] and [..., at ..< end].
std::pair<array, array> splitLast(const array& x, std::int64_t at) {
    // For shape [2, 8] split at 6, the head spans [0, 0] to [2, 6] and the tail [0, 6] to [2, 8].
    // The same two shapes are edited between the slices, so the head must be taken before start
    // changes.
    tensor::Shape start(static_cast<std::size_t>(x.ndim()), 0);
    tensor::Shape stop = x.shape();
    stop.back() = static_cast<int32_t>(at);
    const array head = tensor::slice(x, start, stop);
    start.back() = static_cast<int32_t>(at);
    stop.back() = x.shape(-1);
    return {head, tensor::slice(x, start, stop)};
}

}  // namespace

// Does not return. The checks in this file rely on that: the code after a refusal assumes the
// condition held.
void refuseAttention(std::string message) { throw DeepSeekV4Error(DeepSeekV4Error::Attention{std::move(message)}); }

// Tells whether heads * width fits a 32-bit extent without computing the product, which could
// itself overflow. The positive tests come first, so the division never sees a zero width. For
// width 128, at most 2147483647 / 128 = 16777215 heads pass. The bound on width also keeps twice
// the width in range.
bool fitsArrayExtent(std::int64_t heads, std::int64_t width) {
    constexpr std::int64_t largest = std::numeric_limits<std::int32_t>::max();
    return heads > 0 && width > 0 && width <= largest / 2 && heads <= largest / width;
}

// Gives the layer's rotary parameters, but only after the configuration is found to match the
// caller's path: the layer's ratio must equal the given one and there must be a single key-value
// head.
DeepSeekV4RotaryParameters compressedLayerRotary(const DeepSeekV4Config& configuration, std::int64_t layer,
                                                 std::int64_t ratio, const std::string& path) {
    const std::int64_t r = configuration.compressionRatio(layer);
    if (r != ratio)
        throw DeepSeekV4Error::unsupportedArchitecture("layer " + std::to_string(layer) + " uses compression ratio " +
                                                       std::to_string(r) + ", not the " + path + " path");
    if (configuration.numberOfKeyValueHeads != 1)
        throw DeepSeekV4Error::unsupportedArchitecture("compressed attention requires one shared KV head");
    return DeepSeekV4RotaryParameters::make(
        configuration.ropeHeadDimension, configuration.ropeOriginalLength,
        static_cast<double>(configuration.compressionRopeTheta), static_cast<double>(configuration.ropeFactor),
        static_cast<double>(configuration.ropeBetaFast), static_cast<double>(configuration.ropeBetaSlow));
}

void checkPromptLength(std::int64_t sequence, std::int64_t maximum) {
    if (sequence > maximum)
        refuseAttention("prompt length " + std::to_string(sequence) + " exceeds the configured maximum " +
                        std::to_string(maximum));
}

// Both ends are allowed: with a prompt of 9 and a maximum of 300, limits 9 to 300 pass while 8 and
// 301 are refused.
void checkPositionLimit(std::int64_t limit, std::int64_t sequence, std::int64_t maximum) {
    if (limit < sequence || limit > maximum)
        refuseAttention("decode position limit " + std::to_string(limit) + " must contain the prompt and not exceed " +
                        std::to_string(maximum));
}

void checkDecodePosition(std::int64_t sequence, std::int64_t position, std::int64_t nextPosition,
                         std::int64_t positionLimit, const char* oneTokenMessage) {
    // The row count is tested first, so a block of several rows gets the caller's own message
    // instead of one about positions.
    if (sequence != 1) refuseAttention(oneTokenMessage);
    checkNextPosition(position, nextPosition, positionLimit);
}

// Position 0 is refused even if the cache also stands at 0, so a decode has to follow at least one
// cached token. The limit is exclusive: with a limit of 17, position 16 is the last one accepted.
void checkNextPosition(std::int64_t position, std::int64_t nextPosition, std::int64_t positionLimit) {
    if (position <= 0 || position != nextPosition)
        refuseAttention("decode position " + std::to_string(position) + " does not follow cache position " +
                        std::to_string(nextPosition));
    if (position >= positionLimit)
        refuseAttention("decode position " + std::to_string(position) + " reaches this run's limit " +
                        std::to_string(positionLimit));
}

namespace {

// x's last g.ropeDimension features turned by `turn`, the others passed through bit-identical.
template <typename Turn>
array tailTurned(const array& x, const RowGeometry& g, Turn&& turn) {
    // An input exactly as wide as the rotary part passes and is turned whole.
    if (x.shape(-1) < g.ropeDimension) refuseAttention("rotary tail exceeds the projected dimension");
    return turnedTrailing(x, g.ropeDimension, std::forward<Turn>(turn));
}

// Whether a preparation of x runs as a recorded stage: one row at one position on the run's step,
// nothing captured, an input the rotation accepts.
bool staged(const RowGeometry& g, const array& x, const std::vector<std::int64_t>& positions) {
    // Captures are excluded because the staged key-value path passes no positions on, so a capture
    // there would record rows without them. The rotary pointer is tested before its dimension is
    // read.
    return g.step != nullptr && g.capture == nullptr && positions.size() == 1 && x.ndim() >= 2 && x.shape(0) == 1 &&
           tensor::is_floating_point(x.dtype()) && g.rotary != nullptr && g.rotary->dimension == g.ropeDimension;
}

// The stage's function turns its input's tail by the angles at inputs `first` and `first + 1`.
array tailTurnedBy(const array& x, const RowGeometry& g, const std::vector<array>& in, std::size_t first) {
    // The cosine and sine arrive as stage inputs rather than being fixed inside the function, so
    // the same function serves every position.
    return tailTurned(x, g, [&](const array& tail) { return rotatePairs(tail, in[first], in[first + 1]); });
}

array scaledQueries(const array& queries, const RowGeometry& g) {
    using namespace tensor;
    // Splits each row into heads, so the root mean square below is taken per head. The result is
    // float32 whatever type came in.
    const array q = reshape(astype(queries, float32),
                            {queries.shape(0), static_cast<int32_t>(g.heads), static_cast<int32_t>(g.headDimension)});
    // Divides each head by its root mean square. A head [3, 4] has mean square 12.5 and becomes
    // about [0.85, 1.13] when epsilon is tiny. Epsilon sits under the root, so when it is positive
    // an all-zero head stays zero instead of dividing by zero.
    return multiply(q, rsqrt(add(mean(multiply(q, q), -1, true), array(g.epsilon, float32))));
}

// Puts the sizes in the name so that geometries of different size get different stages: 8 heads of
// 128 with 64 rotary features give "v4.attn.queries.8x128.64".
std::string stageName(const char* what, const RowGeometry& g) {
    return std::string("v4.attn.") + what + "." + std::to_string(g.heads) + "x" + std::to_string(g.headDimension) +
           "." + std::to_string(g.ropeDimension);
}

// The first D − R features of rotated rows through the FP8 round trip (block 64), the capture
// given them first.
array roundedPlainPart(const array& normed, const RowGeometry& g, const std::vector<std::int64_t>& positions,
                       DeepSeekV4PhaseAccounting* accounting, bool checkFinite, DeepSeekV4RoundingCapture::Site site) {
    // With a head dimension of 128 and 64 rotary features, the first 64 are rounded and the last
    // 64 are joined back untouched. If the rotary part fills the head, nothing is rounded or
    // captured.
    const std::int64_t plainWidth = g.headDimension - g.ropeDimension;
    if (plainWidth <= 0) return normed;
    const auto [plain, tail] = splitLast(normed, plainWidth);
    if (g.capture != nullptr) g.capture->record(site, plain, positions);
    const array rounded = DeepSeekV4FP8ActivationReference::roundTrip(plain, 64, accounting, checkFinite,
                                                                      DeepSeekV4Compile::isFP8Enabled());
    return tensor::concatenate({rounded, tail}, -1);
}

}  // namespace

array rotaryTail(const array& x, const std::vector<std::int64_t>& positions, const RowGeometry& g, bool inverse) {
    if (staged(g, x, positions)) {
        // The angles are computed outside the stage, since they depend on the position, and are
        // built for x's rank.
        const DeepSeekV4Rotary::Angles turn = DeepSeekV4Rotary::angles(positions, *g.rotary, inverse, x.ndim());
        // Copies the geometry, so the function holds no reference to the caller's object if the
        // step keeps it.
        const auto fun = [g](const std::vector<array>& in) {
            return std::vector<array>{tailTurnedBy(in[0], g, in, 1)};
        };
        return g.step
            ->stage(stageName(inverse ? "rotary-tail.inverse" : "rotary-tail", g), fun, {x, turn.cosine, turn.sine})
            .front();
    }
    return tailTurned(x, g,
                      [&](const array& tail) { return DeepSeekV4Rotary::apply(tail, positions, *g.rotary, inverse); });
}

array prepareQueries(const array& queries, const std::vector<std::int64_t>& positions, const RowGeometry& g) {
    if (staged(g, queries, positions)) {
        // The rank is 3, not that of the queries, because the rotation applies after scaledQueries
        // has split them into heads. That reshape keeps the row count, so the single-row test made
        // on the raw queries still holds.
        const DeepSeekV4Rotary::Angles turn = DeepSeekV4Rotary::angles(positions, *g.rotary, false, 3);
        const auto fun = [g](const std::vector<array>& in) {
            // Scaling and turning share one stage; calling rotaryTail here would open a second
            // stage inside the first.
            return std::vector<array>{tailTurnedBy(scaledQueries(in[0], g), g, in, 1)};
        };
        return g.step->stage(stageName("queries", g), fun, {queries, turn.cosine, turn.sine}).front();
    }
    return rotaryTail(scaledQueries(queries, g), positions, g, false);
}

array prepareKeyValueRows(const array& rows, const array& weight, const std::vector<std::int64_t>& positions,
                          const RowGeometry& g, DeepSeekV4PhaseAccounting* accounting, bool checkFinite,
                          DeepSeekV4RoundingCapture::Site site) {
    // A finite check keeps the whole preparation out of the stage, because the staged function
    // passes no accounting and turns the check off.
    if (!checkFinite && staged(g, rows, positions)) {
        const DeepSeekV4Rotary::Angles turn = DeepSeekV4Rotary::angles(positions, *g.rotary, false, rows.ndim());
        const auto fun = [g, site](const std::vector<array>& in) {
            const array normed = tailTurnedBy(QwenNorm::rmsNorm(in[0], in[1], g.epsilon), g, in, 2);
            // The empty positions are never read: roundedPlainPart uses them just for a capture,
            // and staged has ruled one out.
            return std::vector<array>{roundedPlainPart(normed, g, {}, nullptr, false, site)};
        };
        // The input order is fixed by the function above: rows 0, weight 1, cosine 2, sine 3.
        return g.step->stage(stageName("key-value-rows", g), fun, {rows, weight, turn.cosine, turn.sine}).front();
    }
    // rotaryTail makes its own staged test, so the rotation may still run as a stage here when
    // checkFinite alone kept the combined one from being used.
    const array normed = rotaryTail(QwenNorm::rmsNorm(rows, weight, g.epsilon), positions, g, false);
    return roundedPlainPart(normed, g, positions, accounting, checkFinite, site);
}

array prepareIndexRows(const array& rows, const std::vector<std::int64_t>& positions, const RowGeometry& g,
                       DeepSeekV4PhaseAccounting* accounting, bool checkFinite, DeepSeekV4RoundingCapture::Site site) {
    using namespace tensor;
    const array turned = rotaryTail(rows, positions, g, false);
    DeepSeekV4FP4ActivationReference::validate(turned, true);
    // This scale makes the Hadamard transform orthonormal, so it keeps each row's length; for 64
    // features it is 1/8.
    const float scale = 1.0f / std::sqrt(static_cast<float>(turned.shape(-1)));
    const array transformed = hadamard_transform(astype(turned, float32), scale);
    // The capture gets the transformed values before the FP4 rounding replaces them.
    if (g.capture != nullptr) g.capture->record(site, transformed, positions);
    // The transform ran in float32, so the result is cast back to the type the rotated rows had.
    return astype(DeepSeekV4FP4ActivationReference::roundTrip(transformed, accounting, checkFinite), turned.dtype());
}

void checkInputArrays(const std::vector<array>& arrays, DeepSeekV4PhaseAccounting* accounting, bool checkFinite,
                      const std::string& floatingMessage, const std::string& finiteMessage) {
    // Reads types alone, so it runs even when finite checks are off, and it refuses a wrong type
    // before anything is evaluated.
    for (const array& a : arrays)
        if (!isRealFloating(a.dtype())) refuseAttention(floatingMessage);
    if (!checkFinite) return;
    // One flag per array is built first, so a single evaluation settles them all instead of one
    // wait per array.
    std::vector<array> flags;
    flags.reserve(arrays.size());
    for (const array& a : arrays) flags.push_back(tensor::all(tensor::isfinite(a)));
    std::vector<bool> finite;
    {
        // Both charges end with this block, before a refusal can be thrown. The census counts the
        // sweep as one evaluation however many arrays it covers.
        const ExclusiveCharge charge(accounting, DeepSeekV4PhaseAccounting::Phase::finitenessSweep);
        if (accounting != nullptr && accounting->evalCensus() && accounting->evalCensus()->isEnabled())
            accounting->recordEvaluation(DeepSeekV4EvalSite::finitenessSweep);
        const PlainCharge wait(accounting, DeepSeekV4PhaseAccounting::Phase::gpuWait);
        tensor::eval(flags);
        for (array& flag : flags) finite.push_back(flag.item<bool>());
    }
    for (const bool ok : finite)
        if (!ok) refuseAttention(finiteMessage);
}

// Adds zero rows at the end: 3 rows padded to 5 gain two. A block that already has enough rows
// comes back whole, so the result can be longer than asked.
array padRows(const array& block, std::int64_t rows) {
    const std::int64_t have = block.shape(0);
    if (have >= rows) return block;
    return tensor::concatenate(
        {block, tensor::zeros({static_cast<int32_t>(rows - have), block.shape(1)}, block.dtype())}, 0);
}

array leadingRows(const array& block, std::int64_t count) {
    // A negative count is taken as 0 and gives an empty block of the same width.
    const int32_t n = static_cast<int32_t>(std::max<std::int64_t>(count, 0));
    return tensor::slice(block, {0, 0}, {n, block.shape(1)});
}

}  // namespace corvane::deepseekV4::compressedSteps
