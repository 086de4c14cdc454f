/*
 * Starts a run's decode thread and carries the run to the end of its event stream. startDecodeRun
 * ties the stream's termination to cancellation, starts the thread, registers it with the runner's
 * threads and returns the session. runDecodeThread turns whatever the run throws into an outcome,
 * so teardown and the stream's end follow failure as well as success. Both sides share the
 * cancellation and an atomic done flag.
 */
#include "runners/engine/DecodeRunThread.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include "runs/contract/RunError.hpp"

namespace corvane {

void runDecodeThread(const RunCancellation& cancellation, std::uint64_t declaredBudgetBytes,
                     const AsyncStream<RunEvent>::Continuation& events, const DecodeRunSteps& steps) {
    steps.start();
    // An exception is kept rather than passed on, because the teardown and the terminal event
    // below must still happen.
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
    // A failed run keeps the default summary; finished and cancelled runs get one built from the
    // teardown's record.
    if (outcome.kind != RunOutcome::Kind::failed) {
        summary = steps.summarize(outcome.kind == RunOutcome::Kind::cancelled, record);
    }
    // The interval closes before the stream ends.
    if (steps.closePeak) steps.closePeak();
    endRunEvents(events, outcome, std::move(summary));
}

ThreadOptions decodeThreadOptions(std::string label) {
    return ThreadOptions(std::move(label), 8 * 1024 * 1024, QoSClass::userInitiated);
}

NamedThread startNamedThread(ThreadOptions options, std::function<void()> body) {
    return NamedThread(std::move(options), std::move(body));
}

RunSession startDecodeRun(DecodeRunStart run, RunThreads<RunCancellation>& threads, const DecodeThreadStart& start,
                          ThreadOptions options, ModelID model, const std::string& modelWords,
                          const std::function<void(RunSession)>& refusedSession) {
    const std::shared_ptr<RunCancellation> cancellation = run.cancellation;
    auto samples = cancellation->payloadFlow()->takeSamples();
    // Moves the event stream and the samples out, so it may be called once: on refusal or on
    // success, never both.
    const auto session = [&] {
        return RunSession{run.handle, std::move(run.events), std::move(samples),
                          [cancellation] { cancellation->cancel(); }};
    };
    run.continuation.onTermination([cancellation](StreamTermination) { cancellation->cancel(); });

    threads.joinFinished();
    // Shared by the thread and the runner's list, so the flag outlives whichever lets go first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    NamedThread thread;
    std::optional<std::string> failure;
    try {
        thread = start(std::move(options), [body = std::move(run.body), done]() mutable {
            body();
            // What the run holds goes here, on the decode thread, before the thread counts as done.
            body = nullptr;
            // Set last, so whoever sees true knows that the body's captures are already destroyed.
            done->store(true);
        });
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // By now the body has been moved into the callable given to `start`.
    if (failure) {
        // Nothing runs: the meter's last sample ends the flow stream, then the event stream ends.
        cancellation->payloadFlow()->emitSample(true);
        run.continuation.finish();
        if (refusedSession) refusedSession(session());
        throw RunError(RunError::RunnerUnavailable{
            model, "the " + modelWords + " decode thread could not be started: " + *failure});
    }
    threads.add(std::move(thread), cancellation, done);
    return session();
}

}  // namespace corvane
