// Test support: a turn driven through an admitted V4.1 workload the way the run engine drives it:
// the session's prompt schedule, the first block by prefill, each later group as a one-id step or
// one extension (each pass followed by its checkpoint), then one decode step per further token
// (greedy, no stop at end-of-sentence). `budgetCheck` is what the engine hands the passes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkload.hpp"

namespace corvane::v41runnertest {

struct Generation {
    DeepSeekV41PromptSchedule schedule;
    std::vector<std::int64_t> ids;           // one per generated token
    std::vector<std::vector<float>> logits;  // the logits each id was chosen from
    bool operator==(const Generation&) const = default;
};

inline Generation generate(DeepSeekV41ArtifactWorkload& workload, const std::vector<std::int64_t>& prompt,
                           std::int64_t newTokens, std::int64_t passTokens,
                           const DeepSeekV41RunWorkload::BudgetCheck& budgetCheck = {}) {
    const std::int64_t limit = workload.model()->positionCount();
    Generation run;
    run.schedule = workload.prepareSession(prompt, limit, passTokens);
    std::optional<DeepSeekV41Step> step;
    if (!run.schedule.block.empty()) {
        if (budgetCheck) budgetCheck();
        workload.beginExecution();
        step = workload.prefill(run.schedule.block, limit, passTokens, budgetCheck, {});
        workload.checkpointAfterPass();
    }
    for (const std::vector<std::int64_t>& group : run.schedule.groups) {
        if (group.size() == 1) {
            step = workload.decodeStep(group.front(), {});
            continue;
        }
        if (budgetCheck) budgetCheck();
        workload.beginExecution();
        step = workload.extend(group, passTokens, budgetCheck, {});
        workload.checkpointAfterPass();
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
