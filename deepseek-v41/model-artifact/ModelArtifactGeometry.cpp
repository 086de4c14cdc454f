// The routed-expert sizes an opened V4.1 artifact derives: the largest expert matrix, the most
// experts a token routes to, and the block-FP8 scale-expansion scratch.
#include <algorithm>
#include <limits>

#include "deepseek-v41/model-artifact/DeepSeekV41ModelArtifact.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

// Walks the blocks once and keeps three separate maxima, so each figure may come from a different
// block. The result bounds what any single block can need; it is no sum over blocks.
DeepSeekV41ModelArtifact::ExpertMemoryGeometry DeepSeekV41ModelArtifact::expertMemoryGeometry(
    const std::vector<std::shared_ptr<DeepSeekV41BlockArtifact>>& blocks, const DeepSeekV41Config& config) {
    ExpertMemoryGeometry geometry;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const DeepSeekV41BlockArtifact& block = *blocks[i];
        geometry.expertsPerToken =
            std::max(geometry.expertsPerToken, config.blockExpertsPerToken(static_cast<std::int64_t>(i)));
        geometry.scaleScratchBytes = std::max(geometry.scaleScratchBytes, block.largestScaleExpansionBytes());
        // A block without routed experts has no expert 0 to place, but its scale scratch and
        // experts per token are already counted.
        if (block.experts().empty()) continue;
        for (const DeepSeekV41ExpertProjection projection : allDeepSeekV41ExpertProjections) {
            const DeepSeekV41ExpertPlacement placement = block.placement(0, projection);
            // Expert 0 stands for its whole block. A packed plus scale sum that overflows becomes
            // the int64 maximum, so it can't pass for a small size.
            geometry.expertBytes =
                std::max(geometry.expertBytes, checkedAdd(placement.packedBytes, placement.scaleBytes)
                                                   .value_or(std::numeric_limits<std::int64_t>::max()));
        }
    }
    return geometry;
}

}  // namespace corvane
