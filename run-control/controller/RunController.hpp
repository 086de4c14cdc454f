// The application's one run driver: it validates and starts a chat turn's run through the run
// contract, follows the run's event, instrument and payload-flow streams into the observable run
// snapshot, writes the run's trace lines, and stops or resets the run. It lives on the main
// executor: every operation is called there, the stream consumers post their elements there, and
// observers are told there about every property that really changed.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/concurrency/MainExecutor.hpp"
#include "run-control/controller/InstrumentedRunner.hpp"
#include "run-control/controller/RunConsumerTask.hpp"
#include "run-control/snapshot/RunSnapshot.hpp"
#include "run-control/traces/RunTraceRecorder.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

class RunController : public std::enable_shared_from_this<RunController> {
public:
    enum class Property {
        snapshot,
        statedBudgetBytes,
        statedKnobs,
        previousDigest,
        trace,
        traceBlock,
        session,
        eventTask,
        instrumentTask,
        payloadFlowTask,
        decodeTokens,
        isStopping,
        onTurnEnded,
    };

    using DecodeTokens = std::function<std::string(const std::vector<std::int64_t>& tokenIDs)>;
    using TurnEnded = std::function<void(const RunSnapshot& finalSnapshot)>;
    using Observer = std::function<void(Property changed)>;
    using TaskHandle = std::shared_ptr<RunConsumerTask>;

    // What a turn hands over to start its run.
    struct Start {
        RunRequest request;
        // Measured read rate of the drive that holds the artifact.
        std::optional<double> linkCeilingBytesPerSecond;
        // Cells of the initial ladder (none below 1), each with these byte counts.
        std::int64_t layerCount = 0;
        std::uint64_t layerStoredBytes = 0;
        std::uint64_t layerWidenedBytes = 0;
        // Rebuilds the reply's text from every token id received so far.
        DecodeTokens decodeTokens;
        // The digest this run's logits digest is compared with.
        std::optional<std::string> previousDigest;
        std::shared_ptr<RunTraceRecorder> trace;
        // Written only together with a recorder.
        std::optional<RunTraceRecorder::Start> startLine;
    };

    // The session of the running run as the controller holds it (its streams belong to the
    // consumers).
    struct HeldSession {
        RunHandleID handle;
        std::function<void()> cancel;
    };

    static std::shared_ptr<RunController> create(MainExecutor& main);
    // Tears the current run down (trace closed as abandoned, session cancelled, consumers stopped).
    ~RunController();
    RunController(const RunController&) = delete;
    RunController& operator=(const RunController&) = delete;

    // Starts a run of `runner` (which must serve the request's model); the caller reads the outcome
    // from snapshot().state right after: refused or running.
    void start(RunnerFacade& runner, Start start);
    // Asks a validating or running run to stop; its end arrives later as an event.
    void stop();
    // Tears the current run down and returns to the values after creation.
    void reset();

    const RunSnapshot& snapshot() const { return snapshot_; }
    const std::optional<std::uint64_t>& statedBudgetBytes() const { return statedBudgetBytes_; }
    const RunKnobs& statedKnobs() const { return statedKnobs_; }
    const std::optional<std::string>& previousDigest() const { return previousDigest_; }
    const std::shared_ptr<RunTraceRecorder>& trace() const { return trace_; }
    const std::optional<TraceBlock>& traceBlock() const { return traceBlock_; }
    const std::optional<HeldSession>& session() const { return session_; }
    const TaskHandle& eventTask() const { return eventTask_; }
    const TaskHandle& instrumentTask() const { return instrumentTask_; }
    const TaskHandle& payloadFlowTask() const { return payloadFlowTask_; }
    bool hasDecodeTokens() const { return static_cast<bool>(decodeTokens_); }
    bool isStopping() const { return isStopping_; }

    void setOnTurnEnded(TurnEnded callback);
    // Observers are called on the main executor after a property changed; returns a key for
    // removeObserver.
    std::uint64_t addObserver(Observer observer);
    void removeObserver(std::uint64_t key);

    // One event, sample or stream end as the consumers deliver them (public for the consumers'
    // posted work and for tests that drive the controller without streams).
    void handle(const RunEvent& event);
    void apply(const RunPayloadFlowSample& sample, const RunHandleID& handle);
    void apply(const InstrumentSample& sample);

    // The text every event stream that ends without its run's end is halted with.
    static constexpr const char* streamEndedEarlyText = "the run ended without a finished or cancelled event";

private:
    explicit RunController(MainExecutor& main);

    void refuse(const RunRequest& request, std::exception_ptr error, bool duringValidation);
    void tearDown();
    void finishRun();
    void startConsumers(RunnerFacade& runner, RunSession& session);
    void eventStreamEnded(std::uint64_t generation, std::exception_ptr error);
    void finishWith(const RunSummary& summary, bool finished);
    void updateReproducibility(const RunSummary& summary, bool remember);
    void halt(RunFault::Kind kind, std::string message);
    void haltAfter(std::exception_ptr error);
    bool eventStreamIsCurrent(std::uint64_t generation) const;

    // Trace lines.
    void closeTrace(bool abandoned);
    void traceTelemetrySample(const RunTelemetry& telemetry);

    // Property changes, notified only when the value differs.
    void notify(Property changed);
    template <class Mutation>
    void changeSnapshot(Mutation mutation) {
        if (mutation(snapshot_)) notify(Property::snapshot);
    }
    void setSnapshot(RunSnapshot snapshot);
    void setStatedBudgetBytes(std::optional<std::uint64_t> value);
    void setStatedKnobs(RunKnobs value);
    void setPreviousDigest(std::optional<std::string> value);
    void setTrace(std::shared_ptr<RunTraceRecorder> value);
    void setTraceBlock(std::optional<TraceBlock> value);
    void setSession(std::optional<HeldSession> value);
    void setTask(TaskHandle& member, TaskHandle value, Property property);
    void setDecodeTokens(DecodeTokens value);
    void setIsStopping(bool value);

    MainExecutor& main_;
    RunSnapshot snapshot_;
    std::optional<std::uint64_t> statedBudgetBytes_;
    RunKnobs statedKnobs_;
    std::optional<std::string> previousDigest_;
    std::shared_ptr<RunTraceRecorder> trace_;
    std::optional<TraceBlock> traceBlock_;
    std::optional<HeldSession> session_;
    TaskHandle eventTask_;
    TaskHandle instrumentTask_;
    TaskHandle payloadFlowTask_;
    DecodeTokens decodeTokens_;
    bool isStopping_ = false;
    TurnEnded onTurnEnded_;

    // Consumers let go of when their run ended but still reading (a stream that goes on after its
    // end); the next tear-down cancels them with the others.
    std::vector<TaskHandle> endedRunTasks_;
    // Counts runs: a stream's end is applied only while its run's event stream is the current one.
    std::uint64_t generation_ = 0;
    std::map<std::uint64_t, Observer> observers_;
    std::uint64_t nextObserverKey_ = 1;
};

// The trace's end line for a snapshot: the outcome and named error from its state ("abandoned" or
// "incomplete" for a live or idle one), the budget verdict and telemetry figures from its last
// telemetry, the token ids of its summary (else of its token events) as a digest, and the raw ids
// only when the trace records them.
RunTraceEnd runTraceEndLine(const RunSnapshot& snapshot, bool abandoned, bool recordsTokenIDs, SystemTime at);

}  // namespace corvane
