// Which of a MoE layer's deterministic units play which part in the expert stream engine's layer
// step: the router and its bias, the latent down and up projections and norm, the shared expert,
// and every other unit (streamed, never computed). Units are matched by tensor-name suffix.
#pragma once

#include <optional>
#include <vector>

#include "kimi-k3/streams/FlagshipLayerStreams.hpp"

namespace corvane {

struct DeterministicSchedule {
    using Unit = FlagshipLayerStreams::DeterministicUnit;

    std::vector<Unit> router;
    std::optional<Unit> routerBias;
    std::vector<Unit> latentDown;
    std::vector<Unit> overlap;  // units no other role claims, in stream order
    std::optional<Unit> latentNorm;
    std::vector<Unit> latentUp;
    std::vector<Unit> sharedGate;
    std::vector<Unit> sharedUp;
    std::vector<Unit> sharedDown;

    // Throws TinyK3Error configuration: "layer <L> deterministic blob has no <label> units" for the
    // first empty list role, "layer <L> deterministic blob is missing the router bias or latent norm".
    static DeterministicSchedule build(const FlagshipLayerStreams& layer);
};

}  // namespace corvane
