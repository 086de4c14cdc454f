/*
 * Funnels both checkpoint calls into one private write that turns a thrown error into refusal
 * text. The calls differ in when they write: one follows the cadence, the other compares the
 * state's position with the last one written. The members filled by the write are therefore both
 * the report of the run and the memory that decides whether the release has work left.
 */
#include "deepseek-v41/runner-session/DeepSeekV41SessionCheckpointer.hpp"

#include <exception>
#include <utility>

#include "deepseek-v41/session/DeepSeekV41SessionWriter.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

DeepSeekV41SessionCheckpointer::DeepSeekV41SessionCheckpointer(std::filesystem::path url,
                                                               DeepSeekV41SessionOptions::Checkpoint cadence,
                                                               std::string inferenceRevision)
    : url_(std::move(url)), cadence_(cadence), inferenceRevision_(std::move(inferenceRevision)) {}

void DeepSeekV41SessionCheckpointer::checkpointAfterPass(const DeepSeekV41GenerationState* state,
                                                         const DeepSeekV41Model* model,
                                                         const DeepSeekV41SessionBinding* binding) {
    if (state == nullptr || model == nullptr || binding == nullptr) return;
    if (cadence_ != DeepSeekV41SessionOptions::Checkpoint::everyPass) return;
    write(*state, *model, *binding);
}

void DeepSeekV41SessionCheckpointer::checkpointAtRelease(const DeepSeekV41GenerationState* state,
                                                         const DeepSeekV41Model* model,
                                                         const DeepSeekV41SessionBinding* binding) {
    if (binding == nullptr) return;
    if (state != nullptr && model != nullptr) {
        // If the last pass already wrote at position 120 and the state is still there, a second
        // write is skipped. After a failed write the remembered position is an older one or none,
        // so a state that has moved on is tried again.
        if (writtenPositions_ && *writtenPositions_ == state->nextPosition) return;
        write(*state, *model, *binding);
        return;
    }
    // An earlier successful write keeps its outcome. If none succeeded, this text replaces any
    // earlier refusal.
    if (!writtenPositions_) lastRefusal_ = std::string(nothingToWrite);
}

void DeepSeekV41SessionCheckpointer::write(const DeepSeekV41GenerationState& state, const DeepSeekV41Model& model,
                                           const DeepSeekV41SessionBinding& binding) {
    const std::uint64_t started = MonotonicClock::nowNanoseconds();
    try {
        lastSummary_ =
            DeepSeekV41SessionState::write(state, model.config(), binding, inferenceRevision_, url_.string());
        // Set only after the write returned. A throw leaves the previous summary and position in
        // place beside the new refusal.
        writtenPositions_ = state.nextPosition;
        lastRefusal_.reset();
    } catch (const std::exception& error) {
        lastRefusal_ = error.what();
    } catch (...) {
        // A write must never end the run; an error that carries no text is still a refusal.
        lastRefusal_ = "the session state write failed with an error that has no description";
    }
    // Placed after the handlers so that failed attempts add an entry too; the record takes its
    // number of writes from this list's size.
    seconds_.push_back(MonotonicClock::secondsSince(started));
}

}  // namespace corvane
