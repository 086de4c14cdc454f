// A V4.1 run's session, as its workload holds it: the options the chat turn gave, the binding of
// the opened artifact, the record of what the run did and the checkpointer when the options name a
// file to write. Before the first prompt pass it restores the conversation's session-state file
// and plans the turn's prompt (continuing the restored state, or prefilling the first block and
// feeding the later ids); afterwards it forwards the workload's passes and release to the
// checkpointer and copies the outcome into the record. A run without options has no session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deepseek-v41/model/DeepSeekV41Model.hpp"
#include "deepseek-v41/runner-session/DeepSeekV41SessionCheckpointer.hpp"
#include "deepseek-v41/runner-session/DeepSeekV41SessionOptions.hpp"
#include "deepseek-v41/runner-session/DeepSeekV41SessionRecord.hpp"
#include "deepseek-v41/schedule/DeepSeekV41PromptSchedule.hpp"
#include "deepseek-v41/session/DeepSeekV41SessionFormat.hpp"
#include "deepseek-v41/session/DeepSeekV41UpstreamInference.hpp"

namespace corvane {

class DeepSeekV41RunSession {
public:
    static constexpr std::string_view releasedText = "the V4.1 workload was already released";
    static constexpr std::string_view noFileText = "no session state was found";
    static constexpr std::string_view notRestoredPrefix = "the session state was not restored: ";

    // A run without session behaviour: no binding, record or checkpointer.
    DeepSeekV41RunSession() = default;
    // A run with options: the record starts as the default record; a checkpointer exists exactly
    // when the options name `writeTo`. Files are read and written against `binding` and the
    // revision of the reference arithmetic the model follows.
    DeepSeekV41RunSession(DeepSeekV41SessionOptions options, DeepSeekV41SessionBinding binding,
                          std::string inferenceRevision = std::string(DeepSeekV41UpstreamInference::revision));

    // The turn's schedule, once per run before the first prompt pass. `passTokens`: prompt ids per
    // pass (below 1 counts as 1); `positionLimit`: the run's decode position limit; `model`: null
    // once the workload was released; `state`: the workload's generation state, which a continued
    // path replaces with the restored one (any other path discards the restored state). A missing
    // or unreadable file is no error: it becomes the schedule's fallback reason. Throws RunError:
    // artifactNotReady for a released workload, promptNotSupported with the planning failure.
    DeepSeekV41PromptSchedule prepare(const std::vector<std::int64_t>& promptTokenIDs, std::int64_t passTokens,
                                      std::int64_t positionLimit, const DeepSeekV41Model* model,
                                      std::optional<DeepSeekV41GenerationState>& state);

    // Forwarded to the checkpointer when there is one; never throw.
    void checkpointAfterPass(const DeepSeekV41GenerationState* state, const DeepSeekV41Model* model);
    void checkpointAtRelease(const DeepSeekV41GenerationState* state, const DeepSeekV41Model* model);
    // Copies the checkpointer's outcome into the record, when both exist (once, for the summary).
    void noteCheckpoints();

    const std::optional<DeepSeekV41SessionOptions>& options() const noexcept { return options_; }
    const std::optional<DeepSeekV41SessionBinding>& binding() const noexcept { return binding_; }
    const std::optional<DeepSeekV41SessionRecord>& record() const noexcept { return record_; }
    const DeepSeekV41SessionCheckpointer* checkpointer() const noexcept { return checkpointer_.get(); }

private:
    std::optional<DeepSeekV41SessionOptions> options_;
    std::optional<DeepSeekV41SessionBinding> binding_;
    std::string inferenceRevision_;
    std::optional<DeepSeekV41SessionRecord> record_;
    std::unique_ptr<DeepSeekV41SessionCheckpointer> checkpointer_;
};

}  // namespace corvane
