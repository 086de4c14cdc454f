// The SiLU gate's lanes, compiled once per instruction set. Each lane computes the same IEEE
// operations in the same order as one element; the exponential is the C library's, lane by lane.
#include "qwen4/model/Qwen4SiluGatedLanes.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "qwen4/model/Qwen4SiluGatedLanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include "tensor/kernels/BFloat16Lanes.hpp"
#include "tensor/kernels/HighwayTargets.hpp"

HWY_BEFORE_NAMESPACE();
namespace corvane {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;
constexpr std::size_t maxLanes = HWY_MAX_BYTES / sizeof(float);

// The lane in the gate's type: rounded to bfloat16 and back when `bfloat16`.
HWY_INLINE VF Typed(bool bfloat16, VF v) { return bfloat16 ? tensor::HWY_NAMESPACE::RoundedToBFloat16(v) : v; }

HWY_INLINE VF SiluGated(bool bfloat16, VF gate, VF up) {
    const DF df;
    const VF g = Typed(bfloat16, gate);
    HWY_ALIGN float exponentials[maxLanes];
    hn::Store(hn::Neg(g), df, exponentials);
    for (std::size_t lane = 0; lane < hn::Lanes(df); ++lane) exponentials[lane] = std::exp(exponentials[lane]);
    const VF one = hn::Set(df, 1.0f);
    const VF sigmoid = Typed(bfloat16, hn::Div(one, hn::Add(one, hn::Load(df, exponentials))));
    const VF silu = Typed(bfloat16, hn::Mul(g, sigmoid));
    return Typed(bfloat16, hn::Mul(silu, Typed(bfloat16, up)));
}

void SiluGatedLanes(bool bfloat16, const float* gate, const float* up, float* out, std::size_t count) {
    const DF df;
    const std::size_t lanes = hn::Lanes(df);
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes) {
        hn::StoreU(SiluGated(bfloat16, hn::LoadU(df, gate + i), hn::LoadU(df, up + i)), df, out + i);
    }
    if (i == count) return;
    HWY_ALIGN float gateTail[maxLanes] = {};
    HWY_ALIGN float upTail[maxLanes] = {};
    HWY_ALIGN float outTail[maxLanes];
    std::memcpy(gateTail, gate + i, (count - i) * sizeof(float));
    std::memcpy(upTail, up + i, (count - i) * sizeof(float));
    hn::Store(SiluGated(bfloat16, hn::Load(df, gateTail), hn::Load(df, upTail)), df, outTail);
    std::memcpy(out + i, outTail, (count - i) * sizeof(float));
}

}  // namespace HWY_NAMESPACE
}  // namespace corvane
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corvane {

HWY_EXPORT(SiluGatedLanes);

void qwen4SiluGatedLanes(bool bfloat16, const float* gate, const float* up, float* out, std::size_t count) {
    if (count == 0) return;
    HWY_DYNAMIC_DISPATCH(SiluGatedLanes)(bfloat16, gate, up, out, count);
}

}  // namespace corvane
#endif
