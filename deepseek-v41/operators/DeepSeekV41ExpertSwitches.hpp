// The switches of the V4.1 routed and shared experts: whether expert inputs take the reference FP8
// round trip (`referenceFP8`) or are used as they are (`exact`), and whether the routed experts are
// computed token by token or run by run of the source's expert-major runs. The activation itself:
// x after the switch's round trip (blocks of 32 of the last axis).
#pragma once

#include <array>
#include <string_view>

#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

enum class DeepSeekV41ExpertActivation { referenceFP8, exact };

enum class DeepSeekV41ExpertSchedule { expertMajor, tokenMajor };
inline constexpr std::array<DeepSeekV41ExpertSchedule, 2> allDeepSeekV41ExpertSchedules{
    DeepSeekV41ExpertSchedule::expertMajor, DeepSeekV41ExpertSchedule::tokenMajor};
// "expertMajor", "tokenMajor".
std::string_view rawValue(DeepSeekV41ExpertSchedule schedule);

namespace DeepSeekV41ExpertActivations {

// The FP8 block of the experts' activation round trip.
inline constexpr std::int64_t fp8BlockSize = 32;

// `exact`: x itself. `referenceFP8`: the FP8 activation round trip of x (blocks of 32, the V4 FP8
// compile switch, the finiteness sweep when asked), its time charged to expertActivationRound net
// of GPU wait and submit when accounting is given; the round trip's errors pass through.
tensor::array apply(const tensor::array& x, bool validateFiniteness, DeepSeekV4PhaseAccounting* accounting,
                    DeepSeekV41ExpertActivation activation);

}  // namespace DeepSeekV41ExpertActivations

}  // namespace corvane
