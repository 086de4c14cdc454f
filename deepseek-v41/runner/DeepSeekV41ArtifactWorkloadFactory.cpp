/*
 * Forwards workload creation to admission and bounds the positions a run may occupy from its
 * prompt ids and new-token count.
 */
#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkloadFactory.hpp"

#include <algorithm>

#include "deepseek-v41/runner/DeepSeekV41Admission.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

std::shared_ptr<DeepSeekV41RunWorkload> DeepSeekV41ArtifactWorkloadFactory::makeWorkload(
    const RunRequest& request, const DeepSeekV41EffectiveKnobs& knobs, const DeepSeekV41WorkloadContext& context) {
    return DeepSeekV41Admission::admit(*this, request, knobs, context);
}

std::int64_t DeepSeekV41ArtifactWorkloadFactory::maximumPositionCount(const RunRequest& request, std::int64_t limit) {
    const std::int64_t bound = std::max<std::int64_t>(limit, 1);
    const auto* ids = std::get_if<Prompt::TokenIDs>(&request.prompt.value);
    const auto promptCount = static_cast<std::int64_t>(ids ? ids->ids.size() : 0);
    const std::int64_t newTokens = std::max<std::int64_t>(request.maximumNewTokens, 1);
    // The last new token needs no position of its own: 10 prompt ids and 5 new tokens need 14.
    // With a limit of 8 the result is 8.
    const auto need = checkedAdd(promptCount, newTokens - 1);
    if (!need) return bound;
    return std::min(std::max<std::int64_t>(*need, 1), bound);
}

}  // namespace corvane
