/*
 * Checks once, at construction, that each projection has a stack and that all agree on the expert
 * count, which the base class then uses to bound the expert ids it accepts.
 */
#include "deepseek-v41/experts/testing/DeepSeekV41StackedExpertSource.hpp"

#include <string>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"

namespace corvane {

DeepSeekV41StackedExpertSource::DeepSeekV41StackedExpertSource(
    std::map<DeepSeekV41ExpertProjection, MXFP4Weights> stacks)
    : stacks_(std::move(stacks)) {
    bool first = true;
    for (const DeepSeekV41ExpertProjection projection : allDeepSeekV41ExpertProjections) {
        const auto found = stacks_.find(projection);
        // A matrix without an expert count is a single expert, not a stack, and is refused like a
        // missing one.
        if (found == stacks_.end() || !found->second.experts()) {
            throw v41::expertsError("stacked expert source: no stack of " + std::string(rawValue(projection)) +
                                    " experts");
        }
        const std::int64_t count = *found->second.experts();
        // The first projection sets the count the others must match.
        if (!first && count != experts_) {
            throw v41::expertsError("stacked expert source: the projections' stacks hold different expert counts");
        }
        experts_ = count;
        first = false;
    }
}

}  // namespace corvane
