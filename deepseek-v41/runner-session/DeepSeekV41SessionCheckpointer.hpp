// The write side of one V4.1 run's session: where the generation state goes, whether after every
// pass or only when the run lets go of it, and what the writes achieved (the last successful
// snapshot, the position it was taken at, the duration of every attempt, why the last one wrote
// nothing). A failed write never fails the run; it is retried when the run releases its state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "deepseek-v41/model/DeepSeekV41Model.hpp"
#include "deepseek-v41/runner-session/DeepSeekV41SessionOptions.hpp"
#include "deepseek-v41/session/DeepSeekV41SessionFormat.hpp"
#include "deepseek-v41/session/DeepSeekV41UpstreamInference.hpp"

namespace corvane {

class DeepSeekV41SessionCheckpointer {
public:
    // The refusal a release records when it had no state to write and nothing was ever written.
    static constexpr std::string_view nothingToWrite = "no complete generation state to write";

    // `inferenceRevision`: the revision of the reference arithmetic the model follows, which the
    // file is bound to beside the binding.
    DeepSeekV41SessionCheckpointer(std::filesystem::path url, DeepSeekV41SessionOptions::Checkpoint cadence,
                                   std::string inferenceRevision = std::string(DeepSeekV41UpstreamInference::revision));

    // After a prefilled first block, each later group and each decode step: writes when the state,
    // the model and the binding are all there and the cadence is every pass (every call writes).
    void checkpointAfterPass(const DeepSeekV41GenerationState* state, const DeepSeekV41Model* model,
                             const DeepSeekV41SessionBinding* binding);
    // When the run releases its state, whatever the cadence: writes unless this state's position
    // was the last one written; without a state or model, records `nothingToWrite` when nothing
    // was ever written. Does nothing without a binding.
    void checkpointAtRelease(const DeepSeekV41GenerationState* state, const DeepSeekV41Model* model,
                             const DeepSeekV41SessionBinding* binding);

    const std::filesystem::path& url() const noexcept { return url_; }
    DeepSeekV41SessionOptions::Checkpoint cadence() const noexcept { return cadence_; }
    // The state's next position at the last successful write.
    const std::optional<std::int64_t>& writtenPositions() const noexcept { return writtenPositions_; }
    // Every attempt's duration in seconds, in order, successful or not.
    const std::vector<double>& seconds() const noexcept { return seconds_; }
    const std::optional<DeepSeekV41SessionSnapshotSummary>& lastSummary() const noexcept { return lastSummary_; }
    // Why the last attempt wrote nothing.
    const std::optional<std::string>& lastRefusal() const noexcept { return lastRefusal_; }

private:
    void write(const DeepSeekV41GenerationState& state, const DeepSeekV41Model& model,
               const DeepSeekV41SessionBinding& binding);

    std::filesystem::path url_;
    DeepSeekV41SessionOptions::Checkpoint cadence_;
    std::string inferenceRevision_;
    std::optional<std::int64_t> writtenPositions_;
    std::vector<double> seconds_;
    std::optional<DeepSeekV41SessionSnapshotSummary> lastSummary_;
    std::optional<std::string> lastRefusal_;
};

}  // namespace corvane
