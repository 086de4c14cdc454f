// The routed experts' clipped SwiGLU, vector lanes wide and compiled once per instruction set (picked at
// run time). Every lane computes the same IEEE operations in the same order as one element of the
// array expression; only the exponential is the C library's, called lane by lane, so the values are
// the same bits on every target.
#include "deepseek-arithmetic/RoutedSwiGLURows.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tensor/core/Half.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "deepseek-arithmetic/RoutedSwiGLURows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include "tensor/kernels/BFloat16Lanes.hpp"
#include "tensor/kernels/HighwayTargets.hpp"

#ifndef CORVANE_ROUTED_SWIGLU_ROWS_SCALARS
#define CORVANE_ROUTED_SWIGLU_ROWS_SCALARS
namespace corvane::RoutedSwiGLURows::scalars {

constexpr std::size_t fp8Block = 32;

// The FP8 round trip's power-of-two scale of a block whose largest magnitude is `largest`.
inline float blockScale(float largest) {
    const float s = std::max(largest, 1e-4f) / 448.0f;
    if (!std::isfinite(s)) return s;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(s);
    const std::uint32_t exponent = (bits >> 23) & 255u;
    const std::uint32_t raised = (bits & 0x7FFFFFu) > 0 ? exponent + 1 : exponent;
    return std::bit_cast<float>(raised << 23);
}

}  // namespace corvane::RoutedSwiGLURows::scalars
#endif

HWY_BEFORE_NAMESPACE();
namespace corvane::RoutedSwiGLURows {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using DF = hn::ScalableTag<float>;
using DU = hn::RebindToUnsigned<DF>;
using VF = hn::Vec<DF>;
constexpr std::size_t maxLanes = HWY_MAX_BYTES / sizeof(float);

// std::min(a, b) lane by lane: b when b < a, else a (so a NaN `a` stays).
HWY_INLINE VF MinAsStd(VF a, VF b) { return hn::IfThenElse(hn::Lt(b, a), b, a); }

// std::max(a, b) lane by lane: b when a < b, else a.
HWY_INLINE VF MaxAsStd(VF a, VF b) { return hn::IfThenElse(hn::Lt(a, b), b, a); }

using tensor::HWY_NAMESPACE::RoundedToBFloat16;

// |a| on the E4M3 grid, ties to even: below 2^-6 the float32 addition rounds to a multiple of 2^-9.
HWY_INLINE VF RoundedToE4M3(VF a) {
    const DF df;
    const DU du;
    const VF small = hn::Sub(hn::Add(a, hn::Set(df, 16384.0f)), hn::Set(df, 16384.0f));
    const auto bits = hn::BitCast(du, a);
    const auto odd = hn::And(hn::ShiftRight<20>(bits), hn::Set(du, 1u));
    const auto large = hn::And(hn::Add(hn::Add(bits, odd), hn::Set(du, 0x7FFFFu)), hn::Set(du, 0xFFF00000u));
    return hn::IfThenElse(hn::Lt(a, hn::Set(df, 0.015625f)), small, hn::BitCast(df, large));
}

// The activation of one vector of elements: gate and up (in bfloat16 where the products are),
// clamped, the SiLU of the gate (its exponential lane by lane) times up times the choice's routing
// weight, in the result's type.
HWY_INLINE VF Activated(const Rows& rows, VF gate, VF up, float weight) {
    const DF df;
    VF g = rows.bfloat16Products ? RoundedToBFloat16(gate) : gate;
    VF u = rows.bfloat16Products ? RoundedToBFloat16(up) : up;
    if (rows.swiGLULimit > 0) {
        const VF limit = hn::Set(df, rows.swiGLULimit);
        g = MinAsStd(g, limit);
        u = MinAsStd(MaxAsStd(u, hn::Neg(limit)), limit);
    }
    HWY_ALIGN float exponentials[maxLanes];
    hn::Store(hn::Neg(g), df, exponentials);
    for (std::size_t lane = 0; lane < hn::Lanes(df); ++lane) exponentials[lane] = std::exp(exponentials[lane]);
    const VF one = hn::Set(df, 1.0f);
    const VF sigmoid = hn::Div(one, hn::Add(one, hn::Load(df, exponentials)));
    const VF value = hn::Mul(hn::Mul(hn::Mul(g, sigmoid), u), hn::Set(df, weight));
    return rows.bfloat16 ? RoundedToBFloat16(value) : value;
}

// Elements [begin, end) of one row without the FP8 round trip, a vector at a time; the last part
// of a vector through padded copies.
void PlainSpan(const Rows& rows, std::size_t begin, std::size_t end, float weight) {
    const DF df;
    const std::size_t lanes = hn::Lanes(df);
    std::size_t i = begin;
    for (; i + lanes <= end; i += lanes) {
        hn::StoreU(Activated(rows, hn::LoadU(df, rows.gate + i), hn::LoadU(df, rows.up + i), weight), df, rows.out + i);
    }
    if (i == end) return;
    HWY_ALIGN float gate[maxLanes] = {};
    HWY_ALIGN float up[maxLanes] = {};
    HWY_ALIGN float out[maxLanes];
    std::memcpy(gate, rows.gate + i, (end - i) * sizeof(float));
    std::memcpy(up, rows.up + i, (end - i) * sizeof(float));
    hn::Store(Activated(rows, hn::Load(df, gate), hn::Load(df, up), weight), df, out);
    std::memcpy(rows.out + i, out, (end - i) * sizeof(float));
}

bool ActivateLanes(const Rows& rows, std::size_t begin, std::size_t end) {
    const DF df;
    const DU du;
    const std::size_t lanes = hn::Lanes(df);
    if (!rows.referenceFP8) {
        for (std::size_t i = begin; i < end;) {
            const std::size_t row = i / rows.width;
            const std::size_t rowEnd = std::min(end, (row + 1) * rows.width);
            PlainSpan(rows, i, rowEnd, rows.weights[row]);
            i = rowEnd;
        }
        return true;
    }
    constexpr std::size_t block = scalars::fp8Block;
    const auto exponentMask = hn::Set(du, 0x7F800000u);
    auto notFinite = hn::FirstN(du, 0);
    HWY_ALIGN float values[block];
    HWY_ALIGN float largestLanes[maxLanes];
    for (std::size_t first = begin - begin % block; first < end; first += block) {
        // The whole block is read before any of it is written: the output may be the gate rows.
        const float weight = rows.weights[first / rows.width];
        VF largest = hn::Zero(df);
        for (std::size_t j = 0; j < block; j += lanes) {
            const VF v =
                Activated(rows, hn::LoadU(df, rows.gate + first + j), hn::LoadU(df, rows.up + first + j), weight);
            hn::Store(v, df, values + j);
            largest = MaxAsStd(largest, hn::Abs(v));
            notFinite = hn::Or(notFinite, hn::Eq(hn::And(hn::BitCast(du, v), exponentMask), exponentMask));
        }
        // NaN never enters `largest`, so the lanes' maximum is the elements' in any order.
        hn::Store(largest, df, largestLanes);
        float blockLargest = 0;
        for (std::size_t lane = 0; lane < lanes; ++lane) blockLargest = std::max(blockLargest, largestLanes[lane]);
        const float scaleValue = scalars::blockScale(blockLargest);
        const VF scale = hn::Set(df, scaleValue);
        const VF bound = hn::Set(df, 448.0f);
        const VF zero = hn::Zero(df);
        for (std::size_t j = 0; j < block; j += lanes) {
            const VF y = MinAsStd(MaxAsStd(hn::Div(hn::Load(df, values + j), scale), hn::Neg(bound)), bound);
            const VF a = MinAsStd(RoundedToE4M3(hn::Abs(y)), bound);
            const VF sign = hn::IfThenElse(hn::Gt(y, zero), hn::Set(df, 1.0f),
                                           hn::IfThenElse(hn::Lt(y, zero), hn::Set(df, -1.0f), zero));
            const VF out = hn::Mul(hn::Mul(sign, a), scale);
            hn::Store(rows.bfloat16 ? RoundedToBFloat16(out) : out, df, values + j);
        }
        const std::size_t from = std::max(first, begin);
        const std::size_t to = std::min(first + block, end);
        std::memcpy(rows.out + from, values + (from - first), (to - from) * sizeof(float));
    }
    return hn::AllFalse(du, notFinite);
}

}  // namespace HWY_NAMESPACE
}  // namespace corvane::RoutedSwiGLURows
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corvane::RoutedSwiGLURows {

HWY_EXPORT(ActivateLanes);

float roundedToBFloat16(float v) { return tensor::bfloat_bits_to_float(tensor::float_to_bfloat_bits(v)); }

bool activate(const Rows& rows, std::size_t begin, std::size_t end) {
    if (begin >= end) return true;
    return HWY_DYNAMIC_DISPATCH(ActivateLanes)(rows, begin, end);
}

RoutedExpertStep::Activation stepActivation(const float* routeWeights, const Rows& shape, std::atomic<bool>* finite) {
    return [routeWeights, shape, finite](const RoutedExpertStep::ActivationRows& rows) {
        std::vector<float> weights(rows.places.size());
        for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = routeWeights[rows.places[i]];
        Rows values = shape;
        values.gate = rows.gate;
        values.up = rows.up;
        values.weights = weights.data();
        values.out = rows.out;
        values.width = rows.width;
        if (!activate(values, 0, rows.values()) && finite != nullptr) finite->store(false, std::memory_order_relaxed);
    };
}

}  // namespace corvane::RoutedSwiGLURows
#endif
