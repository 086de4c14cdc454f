// The routed step's SiLU gate, a vector of lanes at a time, against the element-wise definition
// written out one float at a time: the same bits (NaN for NaN) in float32 and bfloat16, at every
// count (the vector's last part included), in place, on each instruction set this machine runs.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "qwen4/model/Qwen4RoutedStep.hpp"
#include "tensor/core/Half.hpp"

namespace corvane {
namespace {

// Works out the expected gate value one float at a time and holds siluGatedValues to it bit for
// bit. A single set of 77 seeded inputs, with ties and special values planted at fixed indices,
// serves both types and all counts; each combination runs once into a separate output and once
// over the gate's own buffer. For bfloat16 the definition rounds after every step (gate, sigmoid,
// product, up, result), so a kernel that rounded only at the end could differ in the last bit.
float siluDefinition(bool bfloat16, float gate, float up) {
    const auto typed = [bfloat16](float v) {
        return bfloat16 ? tensor::bfloat_bits_to_float(tensor::float_to_bfloat_bits(v)) : v;
    };
    const float g = typed(gate);
    const float sigmoid = typed(1.0f / (1.0f + std::exp(-g)));
    return typed(typed(g * sigmoid) * typed(up));
}

// NaNs match whatever their payload. Everything else is compared as bits, so -0.0 and 0.0 count as
// different, which == would hide.
bool sameSiluBits(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

TEST(Qwen4SiluGatedLanes, EveryCountAndTargetGivesTheDefinitionsBitsInPlaceToo) {
    std::mt19937 engine(81);
    std::uniform_real_distribution<float> spread(-30.0f, 30.0f);
    std::vector<float> gate(77);
    std::vector<float> up(77);
    for (std::size_t i = 0; i < gate.size(); ++i) {
        gate[i] = spread(engine);
        up[i] = spread(engine);
        // bfloat16 ties: the low half exactly 0x8000.
        if (i % 5 == 2) gate[i] = std::bit_cast<float>((std::bit_cast<std::uint32_t>(gate[i]) & 0xFFFF0000u) | 0x8000u);
        if (i % 7 == 3) up[i] = std::bit_cast<float>((std::bit_cast<std::uint32_t>(up[i]) & 0xFFFF0000u) | 0x8000u);
    }
    // A gate of +inf gives sigmoid 1 and an infinite product; -inf gives sigmoid 0, and -inf * 0
    // is NaN.
    gate[4] = std::numeric_limits<float>::infinity();
    gate[9] = -std::numeric_limits<float>::infinity();
    up[13] = std::numeric_limits<float>::quiet_NaN();
    gate[20] = std::numeric_limits<float>::quiet_NaN();
    gate[31] = -0.0f;
    // Subnormal in float32: the sigmoid is 0.5 and the result stays subnormal, so flushing to zero
    // would show.
    gate[40] = 1e-40f;
    for (const std::int64_t target : {std::int64_t{HWY_AVX3}, std::int64_t{HWY_AVX2}, std::int64_t{HWY_SCALAR}}) {
        if ((hwy::SupportedTargets() & target) == 0) continue;
        hwy::SetSupportedTargetsForTest(target);
        for (const tensor::Dtype dtype : {tensor::float32, tensor::bfloat16}) {
            const bool bfloat16 = dtype == tensor::bfloat16;
            // With sixteen lanes, 77 is four full vectors and 13 elements over, and 7 is less than
            // one vector.
            for (const std::size_t count : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{77}}) {
                // The -5 fill makes an element the kernel never wrote stand out.
                std::vector<float> out(count, -5.0f);
                Qwen4RoutedStep::siluGatedValues(dtype, gate.data(), up.data(), out.data(), count);
                std::vector<float> inPlace(gate.begin(), gate.begin() + static_cast<std::ptrdiff_t>(count));
                Qwen4RoutedStep::siluGatedValues(dtype, inPlace.data(), up.data(), inPlace.data(), count);
                for (std::size_t i = 0; i < count; ++i) {
                    const float expected = siluDefinition(bfloat16, gate[i], up[i]);
                    ASSERT_TRUE(sameSiluBits(out[i], expected))
                        << hwy::TargetName(target) << (bfloat16 ? " bfloat16" : " float32") << ", count " << count
                        << ", element " << i << ": " << out[i] << " against " << expected;
                    ASSERT_TRUE(sameSiluBits(inPlace[i], expected)) << hwy::TargetName(target) << ", in place " << i;
                }
            }
        }
    }
    // Zero lifts the override, so later code sees the detected targets again.
    hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
}  // namespace corvane
