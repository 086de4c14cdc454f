// The body of a run's decode thread, in its fixed order: the first thermal reading, the run, the
// outcome read from the cancellation's causes, the teardown (always, before the terminal event),
// the summary of a finished or cancelled run, the close of the run's peak interval, and the end of
// the event stream by the outcome; and the start of that thread for a runner.
#pragma once

#include <functional>

#include "platform/concurrency/NamedThread.hpp"
#include "runners/cancellation/RunCancellation.hpp"
#include "runners/engine/RunTeardown.hpp"
#include "runners/threads/RunThreads.hpp"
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

// The options of a run's decode thread: `label`, an 8 MiB stack, user-initiated.
ThreadOptions decodeThreadOptions(std::string label);

// Starts a decode thread; tests replace it to make thread creation fail.
using DecodeThreadStart = std::function<NamedThread(ThreadOptions, std::function<void()>)>;
NamedThread startNamedThread(ThreadOptions options, std::function<void()> body);

// A run about to start: its engine's thread body, its cancellation, and its streams.
struct DecodeRunStart {
    std::function<void()> body;
    std::shared_ptr<RunCancellation> cancellation;
    RunHandleID handle;
    AsyncStream<RunEvent> events;
    AsyncStream<RunEvent>::Continuation continuation;
};

// The end of the event stream cancels the run; the runner's finished threads are joined; then
// `body` runs on a new decode thread and lets go of what it holds there, before the thread counts
// as done. When the thread cannot start, nothing runs: `body` goes, the flow stream's last sample
// and the event stream's end are sent, `refusedSession` (when given) receives the session, and
// RunnerUnavailable says "the <modelWords> decode thread could not be started: <why>".
RunSession startDecodeRun(DecodeRunStart run, RunThreads<RunCancellation>& threads, const DecodeThreadStart& start,
                          ThreadOptions options, ModelID model, const std::string& modelWords,
                          const std::function<void(RunSession)>& refusedSession = {});

}  // namespace corvane
