// Test support: a turn driven through an admitted V4.1 workload the way the run engine drives it:
// the session's prompt schedule, the first block by prefill, each later group as one-id steps or
// one extension, then one decode step per further token (greedy, no stop at end-of-sentence).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkload.hpp"

namespace corvane::v41runnertest {

struct Generation {
    DeepSeekV41PromptSchedule schedule;
    std::vector<std::int64_t> ids;            // one per generated token
    std::vector<std::vector<float>> logits;   // the logits each id was chosen from
    bool operator==(const Generation&) const = default;
};

inline Generation generate(DeepSeekV41ArtifactWorkload& workload, const std::vector<std::int64_t>& prompt,
                           std::int64_t newTokens, std::int64_t passTokens) {
    const std::int64_t limit = workload.model()->positionCount();
    Generation run;
    run.schedule = workload.prepareSession(prompt, limit, passTokens);
    std::optional<DeepSeekV41Step> step;
    if (!run.schedule.block.empty()) step = workload.prefillFirstBlock(run.schedule.block, limit, passTokens, {});
    for (const std::vector<std::int64_t>& group : run.schedule.groups) {
        step = group.size() == 1 ? workload.decodeStep(group.front(), {})
                                 : workload.extendLaterBlock(group, passTokens, {});
    }
    if (!step) return run;
    run.ids.push_back(step->greedyTokenID);
    run.logits.push_back(step->logits);
    for (std::int64_t token = 1; token < newTokens; ++token) {
        step = workload.decodeStep(run.ids.back(), {});
        run.ids.push_back(step->greedyTokenID);
        run.logits.push_back(step->logits);
    }
    return run;
}

}  // namespace corvane::v41runnertest
