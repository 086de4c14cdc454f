// The text a layer kind's contract key is remembered under in its layer unit's admission memo:
// the kind, the expert unit's address (kept alive by the memo entry) and every geometry field.
// Equal keys give equal texts; floats go by their bits with −0 folded into +0.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

#include "deepseek-v4/operators/DeepSeekV4Rotary.hpp"

namespace corvane::v4layers {

class ContractKeyText {
public:
    ContractKeyText(const char* kind, const void* expertUnit) {
        char address[2 * sizeof(void*) + 3];
        std::snprintf(address, sizeof address, "%p", expertUnit);
        text_ = std::string(kind) + ";" + address + ";";
    }
    ContractKeyText& add(std::int64_t v) {
        text_ += std::to_string(v) + ",";
        return *this;
    }
    ContractKeyText& add(float v) {
        return add(static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(v == 0 ? 0.0f : v)));
    }
    ContractKeyText& add(double v) {
        return add(static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(v == 0 ? 0.0 : v)));
    }
    ContractKeyText& add(bool v) { return add(static_cast<std::int64_t>(v)); }
    ContractKeyText& add(const DeepSeekV4RotaryParameters& r) {
        add(r.dimension).add(r.originalSequenceLength).add(r.base).add(r.factor).add(r.betaFast).add(r.betaSlow);
        add(static_cast<std::int64_t>(r.frequencies.size()));
        for (const double f : r.frequencies) add(f);
        return *this;
    }
    // The fields every compressed layer geometry has, in one order.
    template <typename Geometry>
    ContractKeyText& addLayerFields(const Geometry& g) {
        add(g.layer).add(g.hiddenSize).add(g.hyperConnectionMultiplicity).add(g.hyperConnectionSinkhornIterations);
        add(g.hyperConnectionEpsilon).add(g.rmsNormEpsilon).add(g.queryRank).add(g.outputGroups).add(g.outputRank);
        add(g.expertCount).add(g.expertsPerToken).add(g.sharedIntermediateSize).add(g.normalizeRoutingWeights);
        return add(g.routingScale).add(g.swiGLULimit);
    }
    std::string text() && { return std::move(text_); }

private:
    std::string text_;
};

}  // namespace corvane::v4layers
