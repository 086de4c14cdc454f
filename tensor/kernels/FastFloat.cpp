// Compiled once per Highway target; see FastFloat.hpp.
#include "tensor/kernels/HighwayTargets.hpp"

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each further target, so the path must be
// this file's own and must be defined before that include.
#define HWY_TARGET_INCLUDE "tensor/kernels/FastFloat.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cmath>

#include "tensor/core/Half.hpp"
#include "tensor/kernels/FastFloat.hpp"

// Enables the current target's instruction set for the functions that follow, and must be paired
// with HWY_AFTER_NAMESPACE at the end of the block.
HWY_BEFORE_NAMESPACE();
namespace tensor::kernels::fast {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Handles four vectors per step, then single vectors, then single elements. With 8 lanes and n =
// 45 that is 32, 8 and 5 elements. vop and sop must compute the same function, or results would
// depend on an element's position. The restrict qualifiers mean that out may not overlap a or b.
template <typename VectorOp, typename ScalarOp>
HWY_INLINE void binaryLoop(const float* HWY_RESTRICT a, const float* HWY_RESTRICT b, float* HWY_RESTRICT out, size_t n,
                           VectorOp vop, ScalarOp sop) {
    const hn::ScalableTag<float> d;
    const size_t lanes = hn::Lanes(d);
    size_t i = 0;
    // Written as a sum because n - 4 * lanes would wrap around for a short unsigned n and start
    // reading past the end.
    for (; i + 4 * lanes <= n; i += 4 * lanes) {
        // Unaligned loads and stores, since an array view or a thread's range can start at any
        // element.
        hn::StoreU(vop(hn::LoadU(d, a + i), hn::LoadU(d, b + i)), d, out + i);
        hn::StoreU(vop(hn::LoadU(d, a + i + lanes), hn::LoadU(d, b + i + lanes)), d, out + i + lanes);
        hn::StoreU(vop(hn::LoadU(d, a + i + 2 * lanes), hn::LoadU(d, b + i + 2 * lanes)), d, out + i + 2 * lanes);
        hn::StoreU(vop(hn::LoadU(d, a + i + 3 * lanes), hn::LoadU(d, b + i + 3 * lanes)), d, out + i + 3 * lanes);
    }
    for (; i + lanes <= n; i += lanes) hn::StoreU(vop(hn::LoadU(d, a + i), hn::LoadU(d, b + i)), d, out + i);
    for (; i < n; ++i) out[i] = sop(a[i], b[i]);
}

// The vector lambda takes auto parameters because the vector type differs from target to target.
void AddImpl(const float* a, const float* b, float* out, size_t n) {
    binaryLoop(
        a, b, out, n, [](auto x, auto y) { return hn::Add(x, y); }, [](float x, float y) { return x + y; });
}
void SubtractImpl(const float* a, const float* b, float* out, size_t n) {
    binaryLoop(
        a, b, out, n, [](auto x, auto y) { return hn::Sub(x, y); }, [](float x, float y) { return x - y; });
}
void MultiplyImpl(const float* a, const float* b, float* out, size_t n) {
    binaryLoop(
        a, b, out, n, [](auto x, auto y) { return hn::Mul(x, y); }, [](float x, float y) { return x * y; });
}
// Follows IEEE division: a nonzero number over zero gives infinity and 0 / 0 gives NaN, with no
// check here.
void DivideImpl(const float* a, const float* b, float* out, size_t n) {
    binaryLoop(
        a, b, out, n, [](auto x, auto y) { return hn::Div(x, y); }, [](float x, float y) { return x / y; });
}

// A bfloat16 is the upper half of a float32, so widening is a shift by 16 and loses nothing:
// 0x3FC0 becomes 0x3FC00000, which is 1.5.
void BF16ToF32Impl(const uint16_t* HWY_RESTRICT in, float* HWY_RESTRICT out, size_t n) {
    const hn::ScalableTag<float> df;
    const hn::RebindToUnsigned<decltype(df)> du32;
    // Rebind keeps the lane count and changes the lane type, so each load takes just as many
    // 16-bit values as there are floats in a vector.
    const hn::Rebind<uint16_t, decltype(df)> du16;
    const size_t lanes = hn::Lanes(df);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto wide = hn::PromoteTo(du32, hn::LoadU(du16, in + i));
        hn::StoreU(hn::BitCast(df, hn::ShiftLeft<16>(wide)), df, out + i);
    }
    for (; i < n; ++i) out[i] = bfloat_bits_to_float(in[i]);
}

// Narrows by rounding to nearest with ties to even, working on the bit patterns as integers.
void F32ToBF16Impl(const float* HWY_RESTRICT in, uint16_t* HWY_RESTRICT out, size_t n) {
    const hn::ScalableTag<float> df;
    const hn::RebindToUnsigned<decltype(df)> du32;
    const hn::Rebind<uint16_t, decltype(df)> du16;
    const size_t lanes = hn::Lanes(df);
    // Together with the lowest kept bit this forms the rounding term: 0x7FFF when the kept half is
    // even and 0x8000 when it is odd, so that an exact tie moves up only from an odd value.
    const auto roundBias = hn::Set(du32, 0x7FFFu);
    const auto one = hn::Set(du32, 1u);
    const auto absMask = hn::Set(du32, 0x7FFFFFFFu);
    const auto infinity = hn::Set(du32, 0x7F800000u);
    // Every NaN is replaced by this one pattern, which drops its sign and payload.
    const auto quietNaN = hn::Set(du32, 0x7FC0u);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto bits = hn::BitCast(du32, hn::LoadU(df, in + i));
        // The tie 0x3F808000 has an even upper half, reaches 0x3F80FFFF and stays 0x3F80. The tie
        // 0x3F818000 is odd, reaches 0x3F820000 and becomes 0x3F82. A carry may run into the
        // exponent, which is correct: the largest finite float 0x7F7FFFFF rounds to 0x7F80,
        // infinity.
        const auto rounded =
            hn::ShiftRight<16>(hn::Add(hn::Add(bits, roundBias), hn::And(hn::ShiftRight<16>(bits), one)));
        // With the sign removed, anything above the infinity pattern is NaN. Without this the
        // carry would corrupt some of them: 0x7FFFFFFF would round to 0x8000, which is negative
        // zero.
        const auto isNaN = hn::Gt(hn::And(bits, absMask), infinity);
        const auto result = hn::IfThenElse(isNaN, quietNaN, rounded);
        // The narrowing saturates and is done from signed 32-bit lanes. After the shift no value
        // exceeds 0xFFFF, so nothing is clamped.
        hn::StoreU(hn::DemoteTo(du16, hn::BitCast(hn::RebindToSigned<decltype(du32)>(), result)), du16, out + i);
    }
    for (; i < n; ++i) out[i] = float_to_bfloat_bits(in[i]);
}

// float16 has a narrower exponent field than float32, so the plain shift used for bfloat16 would
// not work; each element goes through the scalar helper.
void F16ToF32Impl(const uint16_t* HWY_RESTRICT in, float* HWY_RESTRICT out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = half_bits_to_float(in[i]);
}

void F32ToF16Impl(const float* HWY_RESTRICT in, uint16_t* HWY_RESTRICT out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = float_to_half_bits(in[i]);
}

// Calls the standard library for each element, so there is no separate vector approximation whose
// results could differ from the scalar ones.
void ExpImpl(const float* HWY_RESTRICT in, float* HWY_RESTRICT out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = std::exp(in[i]);
}

// Four independent accumulators let multiply-adds overlap instead of each waiting for the previous
// one. The order of additions depends on the lane count, so the last bits of a result can differ
// between targets. An empty input gives 0.
float DotImpl(const float* HWY_RESTRICT a, const float* HWY_RESTRICT b, size_t n) {
    const hn::ScalableTag<float> d;
    const size_t lanes = hn::Lanes(d);
    auto s0 = hn::Zero(d), s1 = hn::Zero(d), s2 = hn::Zero(d), s3 = hn::Zero(d);
    size_t i = 0;
    for (; i + 4 * lanes <= n; i += 4 * lanes) {
        s0 = hn::MulAdd(hn::LoadU(d, a + i), hn::LoadU(d, b + i), s0);
        s1 = hn::MulAdd(hn::LoadU(d, a + i + lanes), hn::LoadU(d, b + i + lanes), s1);
        s2 = hn::MulAdd(hn::LoadU(d, a + i + 2 * lanes), hn::LoadU(d, b + i + 2 * lanes), s2);
        s3 = hn::MulAdd(hn::LoadU(d, a + i + 3 * lanes), hn::LoadU(d, b + i + 3 * lanes), s3);
    }
    // Leftover whole vectors all go into s0; the other sums are complete by now.
    for (; i + lanes <= n; i += lanes) s0 = hn::MulAdd(hn::LoadU(d, a + i), hn::LoadU(d, b + i), s0);
    // The lanes are reduced before the scalar tail is added. This order is part of the result,
    // because float addition is not associative.
    float total = hn::GetLane(hn::SumOfLanes(d, hn::Add(hn::Add(s0, s1), hn::Add(s2, s3))));
    for (; i < n; ++i) total += a[i] * b[i];
    return total;
}

// Lanes of b from `at` on, bfloat16 (kBrain) or float16 bits, widened to float.
template <bool kBrain, class D>
HWY_INLINE hn::Vec<D> widenHalf(D d, const uint16_t* HWY_RESTRICT b, size_t at) {
    // kBrain is a compile-time constant, so each instantiation contains just one of the two
    // conversions.
    if constexpr (kBrain) {
        const hn::RebindToUnsigned<D> du32;
        const hn::Rebind<uint16_t, D> du16;
        return hn::BitCast(d, hn::ShiftLeft<16>(hn::PromoteTo(du32, hn::LoadU(du16, b + at))));
    } else {
        // The bits are reinterpreted as Highway's half type, whose promotion handles the exponent
        // change that a shift cannot.
        const hn::Rebind<hwy::float16_t, D> dh;
        return hn::PromoteTo(d, hn::LoadU(dh, reinterpret_cast<const hwy::float16_t*>(b + at)));
    }
}

// Same scheme as DotImpl, but b is widened one vector at a time inside the loop, so no float copy
// of the row is needed.
template <bool kBrain>
HWY_INLINE float dotHalf(const float* HWY_RESTRICT a, const uint16_t* HWY_RESTRICT b, size_t n) {
    const hn::ScalableTag<float> d;
    const size_t lanes = hn::Lanes(d);
    auto widen = [&](size_t at) { return widenHalf<kBrain>(d, b, at); };
    auto s0 = hn::Zero(d), s1 = hn::Zero(d), s2 = hn::Zero(d), s3 = hn::Zero(d);
    size_t i = 0;
    for (; i + 4 * lanes <= n; i += 4 * lanes) {
        s0 = hn::MulAdd(hn::LoadU(d, a + i), widen(i), s0);
        s1 = hn::MulAdd(hn::LoadU(d, a + i + lanes), widen(i + lanes), s1);
        s2 = hn::MulAdd(hn::LoadU(d, a + i + 2 * lanes), widen(i + 2 * lanes), s2);
        s3 = hn::MulAdd(hn::LoadU(d, a + i + 3 * lanes), widen(i + 3 * lanes), s3);
    }
    for (; i + lanes <= n; i += lanes) s0 = hn::MulAdd(hn::LoadU(d, a + i), widen(i), s0);
    float total = hn::GetLane(hn::SumOfLanes(d, hn::Add(hn::Add(s0, s1), hn::Add(s2, s3))));
    // The tail uses the scalar helper of the same format; mixing the two formats up would misread
    // the bits.
    for (; i < n; ++i) total += a[i] * (kBrain ? bfloat_bits_to_float(b[i]) : half_bits_to_float(b[i]));
    return total;
}

// Gives the template instantiation a plain function name that HWY_EXPORT can take.
float DotBF16Impl(const float* a, const uint16_t* b, size_t n) { return dotHalf<true>(a, b, n); }
float DotF16Impl(const float* a, const uint16_t* b, size_t n) { return dotHalf<false>(a, b, n); }

// dotHalf over two rows at once: each row keeps its own accumulators, added up in dotHalf's order,
// so every result has dotHalf's bits; the two rows share the loads of `a`.
template <bool kBrain>
HWY_INLINE void dotHalfPair(const float* HWY_RESTRICT a, const uint16_t* HWY_RESTRICT b0,
                            const uint16_t* HWY_RESTRICT b1, size_t n, float* out0, float* out1) {
    const hn::ScalableTag<float> d;
    const size_t lanes = hn::Lanes(d);
    auto widen = [&](const uint16_t* HWY_RESTRICT b, size_t at) { return widenHalf<kBrain>(d, b, at); };
    auto s0 = hn::Zero(d), s1 = hn::Zero(d), s2 = hn::Zero(d), s3 = hn::Zero(d);
    // The s sums belong to b0 and the t sums to b1; they are never mixed.
    auto t0 = hn::Zero(d), t1 = hn::Zero(d), t2 = hn::Zero(d), t3 = hn::Zero(d);
    size_t i = 0;
    for (; i + 4 * lanes <= n; i += 4 * lanes) {
        const auto x0 = hn::LoadU(d, a + i);
        const auto x1 = hn::LoadU(d, a + i + lanes);
        const auto x2 = hn::LoadU(d, a + i + 2 * lanes);
        const auto x3 = hn::LoadU(d, a + i + 3 * lanes);
        s0 = hn::MulAdd(x0, widen(b0, i), s0);
        t0 = hn::MulAdd(x0, widen(b1, i), t0);
        s1 = hn::MulAdd(x1, widen(b0, i + lanes), s1);
        t1 = hn::MulAdd(x1, widen(b1, i + lanes), t1);
        s2 = hn::MulAdd(x2, widen(b0, i + 2 * lanes), s2);
        t2 = hn::MulAdd(x2, widen(b1, i + 2 * lanes), t2);
        s3 = hn::MulAdd(x3, widen(b0, i + 3 * lanes), s3);
        t3 = hn::MulAdd(x3, widen(b1, i + 3 * lanes), t3);
    }
    // Leftovers must go into s0 and t0, as dotHalf does, or a row's bits would depend on whether
    // it was paired.
    for (; i + lanes <= n; i += lanes) {
        const auto x = hn::LoadU(d, a + i);
        s0 = hn::MulAdd(x, widen(b0, i), s0);
        t0 = hn::MulAdd(x, widen(b1, i), t0);
    }
    float total0 = hn::GetLane(hn::SumOfLanes(d, hn::Add(hn::Add(s0, s1), hn::Add(s2, s3))));
    float total1 = hn::GetLane(hn::SumOfLanes(d, hn::Add(hn::Add(t0, t1), hn::Add(t2, t3))));
    for (; i < n; ++i) {
        total0 += a[i] * (kBrain ? bfloat_bits_to_float(b0[i]) : half_bits_to_float(b0[i]));
        total1 += a[i] * (kBrain ? bfloat_bits_to_float(b1[i]) : half_bits_to_float(b1[i]));
    }
    *out0 = total0;
    *out1 = total1;
}

template <bool kBrain>
HWY_INLINE void dotHalfRows(const float* HWY_RESTRICT a, const uint16_t* b, ptrdiff_t rowStride, size_t n, size_t rows,
                            float* HWY_RESTRICT out) {
    size_t r = 0;
    // The stride counts 16-bit elements, not bytes, and is signed, so rows may also lie at
    // descending addresses.
    const auto row = [&](size_t at) { return b + static_cast<ptrdiff_t>(at) * rowStride; };
    // Five rows are taken as (0, 1), (2, 3) and a single row 4. Since both routines give the same
    // bits, an odd row count does not change any result, and zero rows leave out untouched.
    for (; r + 2 <= rows; r += 2) dotHalfPair<kBrain>(a, row(r), row(r + 1), n, out + r, out + r + 1);
    if (r < rows) out[r] = dotHalf<kBrain>(a, row(r), n);
}

void DotBF16RowsImpl(const float* a, const uint16_t* b, ptrdiff_t rowStride, size_t n, size_t rows, float* out) {
    dotHalfRows<true>(a, b, rowStride, n, rows, out);
}
void DotF16RowsImpl(const float* a, const uint16_t* b, ptrdiff_t rowStride, size_t n, size_t rows, float* out) {
    dotHalfRows<false>(a, b, rowStride, n, rows, out);
}

// Adds to what out already holds, so the caller must have initialized it. An alpha of 0 is not
// skipped, and a NaN or infinity in row still reaches out.
void AxpyImpl(float alpha, const float* HWY_RESTRICT row, float* HWY_RESTRICT out, size_t n) {
    const hn::ScalableTag<float> d;
    const size_t lanes = hn::Lanes(d);
    const auto va = hn::Set(d, alpha);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes)
        hn::StoreU(hn::MulAdd(va, hn::LoadU(d, row + i), hn::LoadU(d, out + i)), d, out + i);
    for (; i < n; ++i) out[i] += alpha * row[i];
}

void AxpyBF16Impl(float alpha, const uint16_t* HWY_RESTRICT row, float* HWY_RESTRICT out, size_t n) {
    const hn::ScalableTag<float> d;
    const hn::RebindToUnsigned<decltype(d)> du32;
    const hn::Rebind<uint16_t, decltype(d)> du16;
    const size_t lanes = hn::Lanes(d);
    const auto va = hn::Set(d, alpha);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        // Widens the bfloat16 lanes by the same exact shift as BF16ToF32Impl, so the row can stay
        // in its compact form.
        const auto w = hn::BitCast(d, hn::ShiftLeft<16>(hn::PromoteTo(du32, hn::LoadU(du16, row + i))));
        hn::StoreU(hn::MulAdd(va, w, hn::LoadU(d, out + i)), d, out + i);
    }
    for (; i < n; ++i) out[i] += alpha * bfloat_bits_to_float(row[i]);
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor::kernels::fast
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::kernels::fast {

// Builds a table with one entry per compiled target. It belongs inside the HWY_ONCE block, since
// the repeated inclusions would otherwise define each table again, and in the namespace that
// encloses HWY_NAMESPACE.
HWY_EXPORT(AddImpl);
HWY_EXPORT(SubtractImpl);
HWY_EXPORT(MultiplyImpl);
HWY_EXPORT(DivideImpl);
HWY_EXPORT(ExpImpl);
HWY_EXPORT(BF16ToF32Impl);
HWY_EXPORT(F32ToBF16Impl);
HWY_EXPORT(F16ToF32Impl);
HWY_EXPORT(F32ToF16Impl);
HWY_EXPORT(DotImpl);
HWY_EXPORT(DotBF16Impl);
HWY_EXPORT(DotF16Impl);
HWY_EXPORT(DotBF16RowsImpl);
HWY_EXPORT(DotF16RowsImpl);
HWY_EXPORT(AxpyImpl);
HWY_EXPORT(AxpyBF16Impl);

// The dispatch picks the table entry for the best compiled target that the running CPU supports.
// It costs an indirect call each time, so callers should pass long runs and not single elements.
void add(const float* a, const float* b, float* out, size_t n) { HWY_DYNAMIC_DISPATCH(AddImpl)(a, b, out, n); }
void subtract(const float* a, const float* b, float* out, size_t n) {
    HWY_DYNAMIC_DISPATCH(SubtractImpl)(a, b, out, n);
}
void multiply(const float* a, const float* b, float* out, size_t n) {
    HWY_DYNAMIC_DISPATCH(MultiplyImpl)(a, b, out, n);
}
void divide(const float* a, const float* b, float* out, size_t n) { HWY_DYNAMIC_DISPATCH(DivideImpl)(a, b, out, n); }
void exp(const float* in, float* out, size_t n) { HWY_DYNAMIC_DISPATCH(ExpImpl)(in, out, n); }
void bf16_to_f32(const uint16_t* in, float* out, size_t n) { HWY_DYNAMIC_DISPATCH(BF16ToF32Impl)(in, out, n); }
void f32_to_bf16(const float* in, uint16_t* out, size_t n) { HWY_DYNAMIC_DISPATCH(F32ToBF16Impl)(in, out, n); }
void f16_to_f32(const uint16_t* in, float* out, size_t n) { HWY_DYNAMIC_DISPATCH(F16ToF32Impl)(in, out, n); }
void f32_to_f16(const float* in, uint16_t* out, size_t n) { HWY_DYNAMIC_DISPATCH(F32ToF16Impl)(in, out, n); }
// Because the target is chosen at run time, the same input can give slightly different last bits
// on machines with different vector widths.
float dot(const float* a, const float* b, size_t n) { return HWY_DYNAMIC_DISPATCH(DotImpl)(a, b, n); }
float dot_bf16(const float* a, const uint16_t* b, size_t n) { return HWY_DYNAMIC_DISPATCH(DotBF16Impl)(a, b, n); }
float dot_f16(const float* a, const uint16_t* b, size_t n) { return HWY_DYNAMIC_DISPATCH(DotF16Impl)(a, b, n); }
// One dispatch covers all rows, which is cheaper than calling dot_bf16 per row and lets pairs of
// rows share the loads of a.
void dot_bf16_rows(const float* a, const uint16_t* b, ptrdiff_t rowStride, size_t n, size_t rows, float* out) {
    HWY_DYNAMIC_DISPATCH(DotBF16RowsImpl)(a, b, rowStride, n, rows, out);
}
void dot_f16_rows(const float* a, const uint16_t* b, ptrdiff_t rowStride, size_t n, size_t rows, float* out) {
    HWY_DYNAMIC_DISPATCH(DotF16RowsImpl)(a, b, rowStride, n, rows, out);
}
void axpy(float alpha, const float* row, float* out, size_t n) { HWY_DYNAMIC_DISPATCH(AxpyImpl)(alpha, row, out, n); }
void axpy_bf16(float alpha, const uint16_t* row, float* out, size_t n) {
    HWY_DYNAMIC_DISPATCH(AxpyBF16Impl)(alpha, row, out, n);
}

}  // namespace tensor::kernels::fast
#endif
