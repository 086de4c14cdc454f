// The QSA geometry checks and derived quantities.
#include "qwen4/operators/Qwen4SparseAttentionGeometry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace corvane {
namespace {

// Checks the attention's dimensions and derives the few quantities that need more than integer
// arithmetic. Public construction and the route from a configuration both fill the fields through
// the unchecked constructor and then run the check, which throws on the first broken rule. The
// fixed reference geometry skips that check, and the sizing route turns a refusal into an absent
// value. Floating-point values in the error texts are printed in their shortest form that reads
// back unchanged.
template <typename Float>
std::string shortest(Float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Without a precision, to_chars writes the shortest round-trip text, at most 24 characters for
    // a double, so 64 is ample. Keeping the argument's own type matters: the float 1e-6f prints as
    // 1e-06, not as the long digits of its widened double.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace

// The base copies the text before the member takes it by move, as bases are initialised first. The
// stored message lacks the prefix that what() shows, and equality compares the stored one.
Qwen4SparseAttentionError::Qwen4SparseAttentionError(std::string message)
    : std::runtime_error("Qwen4 sparse attention: " + message), message_(std::move(message)) {}

Qwen4SparseAttentionError Qwen4SparseAttentionError::configuration(std::string message) {
    return Qwen4SparseAttentionError(std::move(message));
}

std::string_view rawValue(Qwen4SparseAttentionNormConvention convention) {
    return convention == Qwen4SparseAttentionNormConvention::offsetOne ? "offset_one" : "folded";
}

Qwen4SparseAttentionGeometry::Qwen4SparseAttentionGeometry(
    Unchecked, std::int64_t hiddenSize, std::int64_t heads, std::int64_t keyValueHeads, std::int64_t headDimension,
    std::int64_t rotaryDimension, double ropeTheta, std::int64_t indexerHeads, std::int64_t indexerHeadDimension,
    std::int64_t indexerBudget, std::int64_t compressRatio, float normEpsilon,
    Qwen4SparseAttentionNormConvention normConvention, Qwen4SparseAttentionTieRule tieRule)
    : hiddenSize_(hiddenSize),
      heads_(heads),
      keyValueHeads_(keyValueHeads),
      headDimension_(headDimension),
      rotaryDimension_(rotaryDimension),
      ropeTheta_(ropeTheta),
      indexerHeads_(indexerHeads),
      indexerHeadDimension_(indexerHeadDimension),
      indexerBudget_(indexerBudget),
      compressRatio_(compressRatio),
      normEpsilon_(normEpsilon),
      normConvention_(normConvention),
      tieRule_(tieRule) {}

Qwen4SparseAttentionGeometry::Qwen4SparseAttentionGeometry(
    std::int64_t hiddenSize, std::int64_t heads, std::int64_t keyValueHeads, std::int64_t headDimension,
    std::int64_t rotaryDimension, double ropeTheta, std::int64_t indexerHeads, std::int64_t indexerHeadDimension,
    std::int64_t indexerBudget, std::int64_t compressRatio, float normEpsilon,
    Qwen4SparseAttentionNormConvention normConvention, Qwen4SparseAttentionTieRule tieRule)
    : Qwen4SparseAttentionGeometry(Unchecked{}, hiddenSize, heads, keyValueHeads, headDimension, rotaryDimension,
                                   ropeTheta, indexerHeads, indexerHeadDimension, indexerBudget, compressRatio,
                                   normEpsilon, normConvention, tieRule) {
    // The delegated constructor has set the fields by now; a throw here means the caller gets no
    // object.
    check();
}

Qwen4SparseAttentionGeometry Qwen4SparseAttentionGeometry::of(const Qwen4Config& c,
                                                              Qwen4SparseAttentionNormConvention normConvention,
                                                              Qwen4SparseAttentionTieRule tieRule) {
    return Qwen4SparseAttentionGeometry(c.hiddenSize, c.attentionHeadCount, c.keyValueHeadCount,
                                        c.attentionHeadDimension, c.rotaryDimension(), c.ropeTheta, c.indexerHeadCount,
                                        c.indexerHeadDimension, c.indexerBudget, c.indexerCompressRatio,
                                        c.rmsNormEpsilon, normConvention, tieRule);
}

std::optional<Qwen4SparseAttentionGeometry> Qwen4SparseAttentionGeometry::sizedBy(const Qwen4Config& config) {
    try {
        // Forming the rotary dimension may throw as well as the check, so both calls sit inside
        // the try.
        return of(config, Qwen4SparseAttentionNormConvention::offsetOne, Qwen4SparseAttentionTieRule::lowerGroupIndex);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void Qwen4SparseAttentionGeometry::check() const {
    const auto fail = [](std::string message) { throw Qwen4SparseAttentionError::configuration(std::move(message)); };
    const auto n = [](std::int64_t v) { return std::to_string(v); };
    // The order matters: the remainder is reached only once the key-value head count is known to
    // be at least 1, which avoids a division by zero.
    if (hiddenSize_ < 1 || heads_ < 1 || keyValueHeads_ < 1 || headDimension_ < 1 || heads_ % keyValueHeads_ != 0) {
        fail("hidden " + n(hiddenSize_) + ", " + n(heads_) + " heads over " + n(keyValueHeads_) +
             " key-value heads of " + n(headDimension_) + " do not describe grouped attention");
    }
    // This also bounds the indexer head dimension from below, as it must be at least the rotary
    // dimension, hence 2 or more.
    if (rotaryDimension_ < 1 || rotaryDimension_ % 2 != 0 || rotaryDimension_ > headDimension_ ||
        rotaryDimension_ > indexerHeadDimension_) {
        fail("rotary dimension " + n(rotaryDimension_) + " must be even, positive and no wider than the head (" +
             n(headDimension_) + ") or the indexer head (" + n(indexerHeadDimension_) + ")");
    }
    // Written as a negated comparison, which a NaN also fails.
    if (!std::isfinite(ropeTheta_) || !(ropeTheta_ > 1)) fail("rope theta " + shortest(ropeTheta_) + " is not > 1");
    // A budget no smaller than the ratio gives at least one budget group, so a sparse position has
    // at least two complete groups to choose from.
    if (indexerHeads_ < 1 || compressRatio_ < 1 || indexerBudget_ < compressRatio_ ||
        indexerBudget_ % compressRatio_ != 0) {
        fail("indexer of " + n(indexerHeads_) + " heads of " + n(indexerHeadDimension_) + ", budget " +
             n(indexerBudget_) + " and compress ratio " + n(compressRatio_) +
             ": the budget must be a positive multiple of the ratio");
    }
    if (!(normEpsilon_ > 0) || !std::isfinite(normEpsilon_)) fail("norm epsilon " + shortest(normEpsilon_));
    // The products the projections and the cache use become array extents.
    std::int64_t p = 0;
    constexpr std::int64_t axis = std::numeric_limits<std::int32_t>::max();
    // The head counts are bounded first, so doubling them or adding 1 cannot overflow 64 bits; the
    // dimensions are unbounded here, hence the checked multiplications. For 16 heads of 256 the
    // first product is 2 * 16 * 256 = 8192.
    if (heads_ > axis || keyValueHeads_ > axis || indexerHeads_ > axis ||
        __builtin_mul_overflow(2 * heads_, headDimension_, &p) || p > axis ||
        __builtin_mul_overflow(indexerHeads_ + 1, indexerHeadDimension_, &p) || p > axis ||
        __builtin_mul_overflow(2 * keyValueHeads_, headDimension_, &p) || p > axis || hiddenSize_ > axis ||
        compressRatio_ > axis) {
        fail("heads " + n(heads_) + " of " + n(headDimension_) + " and indexer heads " + n(indexerHeads_) + " of " +
             n(indexerHeadDimension_) + " are too large to lay out");
    }
}

Qwen4SparseAttentionGeometry Qwen4SparseAttentionGeometry::reference(Qwen4SparseAttentionNormConvention normConvention,
                                                                     Qwen4SparseAttentionTieRule tieRule) {
    // The budget is 2048 / 4 = 512 groups, so the first sparse position is 4 * 513 - 1 = 2051,
    // where the 513th group completes.
    return Qwen4SparseAttentionGeometry(Unchecked{}, 2048, 16, 2, 256, 64, 10000000.0, 4, 128, 2048, 4, 1e-6f,
                                        normConvention, tieRule);
}

float Qwen4SparseAttentionGeometry::attentionScale() const {
    // Computed in double and narrowed once; a head of 256 gives 1 / 16 = 0.0625.
    return static_cast<float>(1.0 / std::sqrt(static_cast<double>(headDimension_)));
}

}  // namespace corvane
