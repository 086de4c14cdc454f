#include "runners/engine/DecodeRunThread.hpp"

#include <exception>
#include <utility>

namespace corvane {

void runDecodeThread(const RunCancellation& cancellation, std::uint64_t declaredBudgetBytes,
                     const AsyncStream<RunEvent>::Continuation& events, const DecodeRunSteps& steps) {
    steps.start();
    std::exception_ptr thrown;
    try {
        steps.run();
    } catch (...) {
        thrown = std::current_exception();
    }
    // The causes are read before the teardown; the teardown precedes the terminal event always.
    const RunOutcome outcome = cancellation.outcome(thrown, declaredBudgetBytes);
    const RunTeardownRecord record = steps.teardown();
    RunSummary summary;
    if (outcome.kind != RunOutcome::Kind::failed) {
        summary = steps.summarize(outcome.kind == RunOutcome::Kind::cancelled, record);
    }
    // The interval closes before the stream ends.
    if (steps.closePeak) steps.closePeak();
    endRunEvents(events, outcome, std::move(summary));
}

}  // namespace corvane
