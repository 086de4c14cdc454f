// Applying a turn's plan to the V4.1 model: advancing a prefilled state id by id, continuing a
// session state or prefilling the whole prompt, and running a prompt schedule (a continuation or a
// first-turn prefill, then the later groups as extensions or one-id passes). A failure once a
// continuation or the later groups began clears the state, which is then dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "deepseek-v41/model/DeepSeekV41Model.hpp"
#include "deepseek-v41/schedule/DeepSeekV41PromptSchedule.hpp"
#include "deepseek-v41/schedule/DeepSeekV41SessionPath.hpp"

namespace corvane::DeepSeekV41ModelFeeding {

using PromptProgress = std::function<void(std::int64_t positionsDone, std::int64_t positionsTotal)>;

// Whether a state can be continued: one cache per block, as many consumed ids as its position,
// and no failed pass behind it.
bool isConsistent(const DeepSeekV41Model& model, const DeepSeekV41GenerationState& state);

// Feeds each id by one decode pass; returns the last step. Throws DeepSeekV41Error (configuration)
// for no ids, and the model's decode refusals.
DeepSeekV41Step advance(DeepSeekV41Model& model, const std::vector<std::int64_t>& ids,
                        DeepSeekV41GenerationState& state, const DeepSeekV41Model::CancellationCheck& checkCancellation,
                        const DeepSeekV41Model::Progress& progress);

struct ContinuedOrPrefilled {
    DeepSeekV41Step step;
    DeepSeekV41GenerationState state;
    DeepSeekV41SessionPath path;
};
// Continues a consistent state whose ids begin the prompt, else prefills the whole prompt in one
// pass (the path says why).
ContinuedOrPrefilled continueOrPrefill(DeepSeekV41Model& model, const std::vector<std::int64_t>& promptTokenIDs,
                                       std::optional<DeepSeekV41GenerationState> state, std::int64_t positionLimit,
                                       const DeepSeekV41Model::CancellationCheck& checkCancellation,
                                       const DeepSeekV41Model::Progress& progress);

struct Planned {
    DeepSeekV41Step step;
    DeepSeekV41GenerationState state;
    DeepSeekV41PromptSchedule schedule;
};
// Plans the turn (DeepSeekV41PromptSchedule::make with the state's consumed ids and first block)
// and feeds it: the first block by prefill in passes of `passTokens`, then every later group.
Planned plan(DeepSeekV41Model& model, const std::vector<std::int64_t>& promptTokenIDs, std::int64_t firstTurnTokenCount,
             std::optional<DeepSeekV41GenerationState> state, std::int64_t positionLimit,
             std::optional<std::int64_t> passTokens, DeepSeekV41LaterTurnShape laterTurns,
             const std::vector<DeepSeekV41PositionRange>& laterTurnBlocks,
             const DeepSeekV41Model::CancellationCheck& checkCancellation, const DeepSeekV41Model::Progress& progress,
             const PromptProgress& promptProgress);

}  // namespace corvane::DeepSeekV41ModelFeeding
