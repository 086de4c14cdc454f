// The three projections of a V4.1 routed expert (gate, down, up), as its block's expert containers
// and reads are keyed; the block maps its tensor names onto them.
#pragma once

#include <array>

namespace corvane {

enum class DeepSeekV41ExpertProjection { gate, down, up };
inline constexpr std::array<DeepSeekV41ExpertProjection, 3> allDeepSeekV41ExpertProjections{
    DeepSeekV41ExpertProjection::gate, DeepSeekV41ExpertProjection::down, DeepSeekV41ExpertProjection::up};

}  // namespace corvane
