/*
 * Joins a session-state file and a prompt into one schedule, and keeps the run going when the file
 * cannot be used. The restore step yields either a state or a reason text, the planner receives
 * both, and the caller's state is replaced only if the planner chose to continue. A failed read
 * therefore ends as text in the schedule, while a missing model or a planning failure ends as a
 * RunError. Copy the checkpoint outcome into the record after the last write, because it is a
 * snapshot of the checkpointer at that moment.
 */
#include "deepseek-v41/runner-session/DeepSeekV41RunSession.hpp"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "deepseek-v41/session/DeepSeekV41SessionReader.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "runs/contract/RunError.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

namespace {

// The schedule, or promptNotSupported with the planner's own text.
DeepSeekV41PromptSchedule planOrRefuse(const std::vector<std::int64_t>& prompt, std::int64_t firstTurn,
                                       const std::optional<DeepSeekV41GenerationState>& restored,
                                       const std::optional<std::string>& fallbackReason,
                                       DeepSeekV41LaterTurnShape laterTurns,
                                       const std::vector<DeepSeekV41PositionRange>& laterTurnBlocks) {
    // Only DeepSeekV41Error is translated; other exceptions pass through unchanged. Without a
    // restored state the planner gets no consumed ids and a first-block count of 0.
    try {
        return DeepSeekV41PromptSchedule::make(
            prompt, firstTurn, restored ? std::optional(restored->consumedTokenIDs) : std::nullopt,
            restored ? restored->firstBlockTokenCount : 0, fallbackReason, laterTurns, laterTurnBlocks);
    } catch (const DeepSeekV41Error& error) {
        throw RunError(RunError::PromptNotSupported{error.message()});
    }
}

}  // namespace

DeepSeekV41RunSession::DeepSeekV41RunSession(DeepSeekV41SessionOptions options, DeepSeekV41SessionBinding binding,
                                             std::string inferenceRevision)
    : options_(std::move(options)),
      binding_(std::move(binding)),
      inferenceRevision_(std::move(inferenceRevision)),
      record_(DeepSeekV41SessionRecord{}) {
    // Reads the members, not the parameters, which the initializer list has already moved from.
    // The revision is copied into the checkpointer because prepare still needs the member for
    // reading.
    if (options_->writeTo) {
        checkpointer_ = std::make_unique<DeepSeekV41SessionCheckpointer>(*options_->writeTo, options_->checkpoint,
                                                                         inferenceRevision_);
    }
}

DeepSeekV41PromptSchedule DeepSeekV41RunSession::prepare(const std::vector<std::int64_t>& prompt,
                                                         std::int64_t passTokens, std::int64_t positionLimit,
                                                         const DeepSeekV41Model* model,
                                                         std::optional<DeepSeekV41GenerationState>& state) {
    const auto promptCount = static_cast<std::int64_t>(prompt.size());
    // Without options the whole prompt is planned as the first turn. This path leaves the state
    // alone and does not look at the model, so a null model is not refused here.
    if (!options_) {
        return planOrRefuse(prompt, promptCount, std::nullopt, std::nullopt, DeepSeekV41LaterTurnShape::oneIDPerPass,
                            {});
    }
    // Must come before the restore, which dereferences the model.
    if (model == nullptr) throw RunError(RunError::ArtifactNotReady{std::string(releasedText)});

    std::optional<DeepSeekV41GenerationState> restored;
    std::optional<std::string> fallbackReason;
    // When no restore path was given, both locals stay empty and the planner is told of no
    // fallback.
    if (options_->restoreFrom && binding_) {
        const std::filesystem::path& file = *options_->restoreFrom;
        record_->restoredFrom = file.string();
        // The error_code overload reports a failed lookup through the returned status instead of
        // throwing. symlink_status looks at the link itself, so a dangling link does not count as
        // not found.
        std::error_code error;
        // Anything at the path but nothing (a dangling link, a folder, one that cannot be looked
        // at) goes to the reader, whose refusal then says why it cannot be restored.
        if (std::filesystem::symlink_status(file, error).type() != std::filesystem::file_type::not_found) {
            const std::uint64_t started = MonotonicClock::nowNanoseconds();
            try {
                restored =
                    DeepSeekV41SessionState::read(file.string(), model->sessionModel(), *binding_, inferenceRevision_,
                                                  positionLimit, options_->firstTurnTokenCount);
            } catch (const std::exception& failure) {
                // The read threw before the assignment, so `restored` is still empty and the
                // planner sees a reason without a state.
                fallbackReason = std::string(notRestoredPrefix) + failure.what();
            }
            // Reached after a failed read too, so the time spent on an unusable file is also
            // recorded. With no file the field is not set here.
            record_->restoreSeconds = MonotonicClock::secondsSince(started);
        } else {
            fallbackReason = std::string(noFileText);
        }
    }

    const std::int64_t firstTurn = options_->firstTurnTokenCount.value_or(promptCount);
    DeepSeekV41PromptSchedule schedule =
        planOrRefuse(prompt, firstTurn, restored, fallbackReason, options_->laterTurns, options_->laterTurnBlocks);
    // The move has to wait until planning is done, since the planner reads the consumed ids from
    // `restored`. If planning throws or picks another path, the caller's state stays as it was.
    if (std::holds_alternative<DeepSeekV41PromptSchedule::Continued>(schedule.path)) state = std::move(restored);
    // Comes last, so a refused prompt leaves no schedule in the record. The flag lets the record
    // tell a stated first turn from a plain full prefill.
    record_->noteSchedule(schedule, options_->firstTurnTokenCount.has_value(), passTokens);
    return schedule;
}

void DeepSeekV41RunSession::checkpointAfterPass(const DeepSeekV41GenerationState* state,
                                                const DeepSeekV41Model* model) {
    // An absent binding is passed as null, which the checkpointer answers by doing nothing.
    if (checkpointer_) checkpointer_->checkpointAfterPass(state, model, binding_ ? &*binding_ : nullptr);
}

void DeepSeekV41RunSession::checkpointAtRelease(const DeepSeekV41GenerationState* state,
                                                const DeepSeekV41Model* model) {
    if (checkpointer_) checkpointer_->checkpointAtRelease(state, model, binding_ ? &*binding_ : nullptr);
}

void DeepSeekV41RunSession::noteCheckpoints() {
    if (record_ && checkpointer_) record_->noteCheckpoints(*checkpointer_);
}

}  // namespace corvane
