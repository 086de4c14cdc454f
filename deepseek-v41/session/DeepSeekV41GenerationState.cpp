/*
 * Resets a sequence's state to an empty one, and tells from its position and cache count whether a
 * prefill has filled it.
 */
#include "deepseek-v41/session/DeepSeekV41GenerationState.hpp"

namespace corvane {

void DeepSeekV41GenerationState::clear() {
    caches.clear();
    consumedTokenIDs.clear();
    laterBlockSpans.clear();
    nextPosition = 0;
    firstBlockTokenCount = 0;
    prefillPassTokenCount = 0;
}

bool DeepSeekV41GenerationState::isPrefilled(std::int64_t layers) const {
    return nextPosition >= 1 && static_cast<std::int64_t>(caches.size()) == layers;
}

}  // namespace corvane
