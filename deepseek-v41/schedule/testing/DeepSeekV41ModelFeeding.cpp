/*
 * Feeds a turn's ids to the model, reusing an offered session state when its consumed ids begin
 * the prompt and its bookkeeping agrees, and prefilling otherwise. The state is taken by value,
 * advanced in place by the model's passes and moved into the result with the last step and the
 * path or schedule chosen. A continuation's position limit is checked before its first pass, so a
 * bad limit is refused without feeding anything. Once a continuation or the later groups are
 * running, a failure leaves the state half advanced, so it is cleared before the exception goes
 * on.
 */
#include "deepseek-v41/schedule/testing/DeepSeekV41ModelFeeding.hpp"

#include <string>

#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane::DeepSeekV41ModelFeeding {

namespace {

constexpr const char* inconsistentReason = "the session state is released or inconsistent";

// The continuation's position limit must hold the whole prompt inside the model's positions.
void checkLimit(const DeepSeekV41Model& model, std::int64_t limit, std::size_t promptSize) {
    const auto n = static_cast<std::int64_t>(promptSize);
    // Both ends are allowed: with a 6-token prompt and 96 positions, limits 6 to 96 pass, while 5
    // and 97 are refused.
    if (limit < n || limit > model.positionCount()) {
        throw DeepSeekV41Error::configuration("decode position limit " + std::to_string(limit) + " cannot hold a " +
                                              std::to_string(n) + "-token prompt inside the " +
                                              std::to_string(model.positionCount()) +
                                              " positions this model was built for");
    }
}

// Runs `feed`; on a failure clears the state and rethrows.
template <typename Feed>
auto clearingOnFailure(DeepSeekV41GenerationState& state, Feed feed) {
    try {
        return feed();
    } catch (...) {
        state.clear();
        // A bare throw keeps the original exception type, so callers still see the model's own
        // refusal.
        throw;
    }
}

}  // namespace

bool isConsistent(const DeepSeekV41Model& model, const DeepSeekV41GenerationState& state) {
    return state.usable && static_cast<std::int64_t>(state.caches.size()) == model.config().numberOfLayers &&
           state.nextPosition == static_cast<std::int64_t>(state.consumedTokenIDs.size());
}

DeepSeekV41Step advance(DeepSeekV41Model& model, const std::vector<std::int64_t>& ids,
                        DeepSeekV41GenerationState& state, const DeepSeekV41Model::CancellationCheck& checkCancellation,
                        const DeepSeekV41Model::Progress& progress) {
    // Without this check an empty list would return a default-constructed step that no pass
    // produced.
    if (ids.empty()) throw DeepSeekV41Error::configuration("an advance needs at least one token");
    DeepSeekV41Step last;
    // Each pass overwrites the last step, so earlier logits are dropped. If a pass throws, the ids
    // before it are already in the state; clearing it is left to the caller.
    for (const std::int64_t id : ids) last = model.decode(id, state, checkCancellation, progress);
    return last;
}

ContinuedOrPrefilled continueOrPrefill(DeepSeekV41Model& model, const std::vector<std::int64_t>& prompt,
                                       std::optional<DeepSeekV41GenerationState> state, std::int64_t positionLimit,
                                       const DeepSeekV41Model::CancellationCheck& checkCancellation,
                                       const DeepSeekV41Model::Progress& progress) {
    DeepSeekV41SessionPath path = DeepSeekV41SessionPath::decide(
        state ? std::optional<std::vector<std::int64_t>>(state->consumedTokenIDs) : std::nullopt, prompt);
    // The pointer looks into path, so it must not be used after path is reassigned below.
    if (const auto* continued = std::get_if<DeepSeekV41SessionPath::Continued>(&path.value); continued && state) {
        if (isConsistent(model, *state)) {
            checkLimit(model, positionLimit, prompt.size());
            state->positionLimit = positionLimit;
            // With 5 reused positions of a 9-id prompt, this holds the 4 ids at positions 5 to 8.
            const std::vector<std::int64_t> fresh(prompt.begin() + continued->reusedPositions, prompt.end());
            DeepSeekV41Step step =
                clearingOnFailure(*state, [&] { return advance(model, fresh, *state, checkCancellation, progress); });
            return {std::move(step), std::move(*state), std::move(path)};
        }
        // The ids matched but the state cannot be used, so the path is replaced to report the
        // prefill that really follows. A state that also departs from the prompt never gets here
        // and reports the departure instead.
        path = DeepSeekV41SessionPath{DeepSeekV41SessionPath::FullPrefill{inconsistentReason}};
    }
    auto [step, prefilled] = model.prefill(prompt, positionLimit, std::nullopt, checkCancellation, progress);
    return {std::move(step), std::move(prefilled), std::move(path)};
}

Planned plan(DeepSeekV41Model& model, const std::vector<std::int64_t>& prompt, std::int64_t firstTurnTokenCount,
             std::optional<DeepSeekV41GenerationState> state, std::int64_t positionLimit,
             std::optional<std::int64_t> passTokens, DeepSeekV41LaterTurnShape laterTurns,
             const std::vector<DeepSeekV41PositionRange>& laterTurnBlocks,
             const DeepSeekV41Model::CancellationCheck& checkCancellation, const DeepSeekV41Model::Progress& progress,
             const PromptProgress& promptProgress) {
    std::optional<std::string> reason;
    // Consistency is checked before planning, so the schedule sees no state at all and carries
    // this reason as its fallback reason.
    if (state && !isConsistent(model, *state)) {
        state->clear();
        state.reset();
        reason = inconsistentReason;
    }
    DeepSeekV41PromptSchedule schedule = DeepSeekV41PromptSchedule::make(
        prompt, firstTurnTokenCount,
        state ? std::optional<std::vector<std::int64_t>>(state->consumedTokenIDs) : std::nullopt,
        state ? state->firstBlockTokenCount : 0, reason, laterTurns, laterTurnBlocks);
    // Empty until a pass has run: a continuation has no prefill and gets its first step from the
    // groups, of which there is at least one because a continuation needs a new id.
    std::optional<DeepSeekV41Step> step;
    DeepSeekV41GenerationState fed;
    if (std::holds_alternative<DeepSeekV41PromptSchedule::Continued>(schedule.path)) {
        checkLimit(model, positionLimit, prompt.size());
        fed = std::move(*state);
        fed.positionLimit = positionLimit;
    } else {
        if (state) state->clear();
        auto [first, prefilled] = model.prefill(schedule.block, positionLimit, passTokens, checkCancellation, progress);
        step = std::move(first);
        fed = std::move(prefilled);
        // The whole prefill gives one report, however many passes it took; after that there is one
        // per group.
        if (promptProgress) promptProgress(fed.nextPosition, schedule.totalPositions());
    }
    clearingOnFailure(fed, [&] {
        for (const std::vector<std::int64_t>& group : schedule.groups) {
            // For 9 ids continued at 5 with block 6..<8, the groups {5}, {6, 7}, {8} run as
            // decode, extend, decode and report 6, 8 and 9 positions done.
            step = group.size() > 1 ? model.extend(group, fed, passTokens, checkCancellation, progress)
                                    : model.decode(group.front(), fed, checkCancellation, progress);
            if (promptProgress) promptProgress(fed.nextPosition, schedule.totalPositions());
        }
        return 0;
    });
    return {std::move(*step), std::move(fed), std::move(schedule)};
}

}  // namespace corvane::DeepSeekV41ModelFeeding
