// The three projections of a routed expert (gate, down, up), as the expert tile pool keys its
// entries; each family maps its own tensor names onto them.
#pragma once

#include <array>

namespace corvane {

enum class DeepSeekV41ExpertProjection { gate, down, up };
inline constexpr std::array<DeepSeekV41ExpertProjection, 3> allDeepSeekV41ExpertProjections{
    DeepSeekV41ExpertProjection::gate, DeepSeekV41ExpertProjection::down, DeepSeekV41ExpertProjection::up};

}  // namespace corvane
