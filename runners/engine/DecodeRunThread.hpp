// The body of a DeepSeek run's decode thread, in its fixed order: the first thermal reading, the
// run, the outcome read from the cancellation's causes, the teardown (always, before the terminal
// event), the summary of a finished or cancelled run, the close of the run's peak interval, and the
// end of the event stream by the outcome.
#pragma once

#include <functional>

#include "runners/cancellation/RunCancellation.hpp"
#include "runners/engine/RunTeardown.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

struct DecodeRunSteps {
    // Records the thermal state at the start.
    std::function<void()> start;
    // Admission to the last token; returns or throws.
    std::function<void()> run;
    // Idempotent; releases the workload and the run's holdings.
    std::function<RunTeardownRecord()> teardown;
    // The summary of a finished (false) or cancelled (true) run; never fails.
    std::function<RunSummary(bool cancelled, const RunTeardownRecord& teardown)> summarize;
    // Closes the run's peak interval, so that the caller's next run may reset the mark (may be empty).
    std::function<void()> closePeak;
};

void runDecodeThread(const RunCancellation& cancellation, std::uint64_t declaredBudgetBytes,
                     const AsyncStream<RunEvent>::Continuation& events, const DecodeRunSteps& steps);

}  // namespace corvane
