/*
 * Drives one run at a time and publishes its state to observers. start clears the previous run,
 * publishes a fresh snapshot, then validates and starts through the runner; a throw in either step
 * goes to refuse, success to startConsumers. A run that ends by itself goes through finishRun, one
 * that is dropped goes through tearDown, and both close the trace before letting the session go.
 * The setters store a new value before they notify, so an observer reads it through the accessors.
 */
#include "run-control/controller/RunController.hpp"

#include <chrono>
#include <utility>

#include "storage-locations/manager/StorageScope.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

std::shared_ptr<RunController> RunController::create(MainExecutor& main) {
    return std::shared_ptr<RunController>(new RunController(main));
}

RunController::RunController(MainExecutor& main) : main_(main) {}

RunController::~RunController() {
    // Cleared first, so the property changes made by tearDown reach no observer of a controller
    // being destroyed.
    observers_.clear();
    tearDown();
}

void RunController::start(RunnerFacade& runner, Start start) {
    tearDown();
    ++generation_;
    setIsStopping(false);
    setStatedBudgetBytes(std::nullopt);
    setStatedKnobs(RunKnobs{});
    setPreviousDigest(std::move(start.previousDigest));
    setDecodeTokens(std::move(start.decodeTokens));
    setTrace(std::move(start.trace));
    setTraceBlock(std::nullopt);

    if (trace_) {
        if (start.startLine) trace_->writeLine(*start.startLine);
        const SystemTime heartbeatOrigin = start.startLine ? start.startLine->at : std::chrono::system_clock::now();
        trace_->startHeartbeat(start.request.memoryBudgetBytes, heartbeatOrigin);
    }

    // The snapshot is built aside and swapped in whole, so observers get one notification for it,
    // and the tokens, log and fault of the previous run go with the old value.
    RunSnapshot fresh;
    fresh.state = RunSnapshot::State::validating();
    fresh.linkCeilingBytesPerSecond = start.linkCeilingBytesPerSecond;
    for (std::int64_t index = 0; index < start.layerCount; ++index) {
        fresh.ladder.push_back(LayerCell{index, LayerCell::Status::pending,
                                         static_cast<std::int64_t>(start.layerStoredBytes),
                                         static_cast<std::int64_t>(start.layerWidenedBytes), std::nullopt, false});
    }
    setSnapshot(std::move(fresh));

    try {
        runner.validate(start.request);
    } catch (...) {
        refuse(start.request, std::current_exception(), true);
        return;
    }
    // Set after validation, so a run refused there leaves the stated budget and knobs empty, while
    // one refused by runner.start keeps them.
    setStatedBudgetBytes(start.request.memoryBudgetBytes);
    setStatedKnobs(start.request.knobs);

    std::optional<RunSession> session;
    try {
        session.emplace(runner.start(start.request));
    } catch (...) {
        refuse(start.request, std::current_exception(), false);
        return;
    }
    // Held before the state turns running, so a stop from an observer of that change finds the
    // session to cancel.
    setSession(HeldSession{session->handle, session->cancel});
    changeSnapshot([](RunSnapshot& snapshot) {
        snapshot.state = RunSnapshot::State::running();
        snapshot.startedAt = std::chrono::system_clock::now();
        return true;
    });
    // Comes last because it moves the streams out of the session.
    startConsumers(runner, *session);
}

void RunController::refuse(const RunRequest& request, std::exception_ptr error, bool duringValidation) {
    if (request.artifact.scope) request.artifact.scope->release();
    std::optional<RunError> refusal;
    std::optional<std::string> logLine;
    // Rethrowing sorts the error by type. A RunError is kept and is logged if validation threw it;
    // a storage error is wrapped and logged in both phases; anything else is wrapped without a log
    // line.
    try {
        std::rethrow_exception(error);
    } catch (const RunError& runError) {
        refusal = runError;
        if (duringValidation) logLine = runError.description();
    } catch (const StorageCoreError& storageError) {
        refusal = RunError(RunError::Underlying{storageError.what()});
        logLine = storageError.what();
    } catch (const std::exception& other) {
        refusal = RunError(RunError::Underlying{other.what()});
    } catch (...) {
        refusal = RunError(RunError::Underlying{"unknown error"});
    }
    changeSnapshot([&](RunSnapshot& snapshot) {
        snapshot.state = RunSnapshot::State::refused(*refusal);
        if (logLine) snapshot.log.push_back(*logLine);
        return true;
    });
    finishRun();
}

// A request, not an end: the state stays as it is, and isStopping_ holds until finishRun or
// tearDown clears it, which also keeps a second call from cancelling twice.
void RunController::stop() {
    if (!snapshot_.state.isLive() || isStopping_) return;
    setIsStopping(true);
    if (session_ && session_->cancel) session_->cancel();
}

void RunController::reset() {
    tearDown();
    ++generation_;
    setSnapshot(RunSnapshot{});
    setStatedBudgetBytes(std::nullopt);
    setStatedKnobs(RunKnobs{});
    setPreviousDigest(std::nullopt);
}

// Works with no run too, since the session and task handles are checked before use. The consumers
// are cancelled before their handles are cleared, so nothing they queued can reach the next run.
void RunController::tearDown() {
    closeTrace(true);
    if (session_ && session_->cancel) session_->cancel();
    for (auto* task : {&eventTask_, &instrumentTask_, &payloadFlowTask_}) {
        if (*task) (*task)->cancel();
    }
    for (const auto& task : endedRunTasks_) task->cancel();
    endedRunTasks_.clear();
    setTask(eventTask_, nullptr, Property::eventTask);
    setTask(instrumentTask_, nullptr, Property::instrumentTask);
    setTask(payloadFlowTask_, nullptr, Property::payloadFlowTask);
    setSession(std::nullopt);
    setDecodeTokens(nullptr);
    setIsStopping(false);
}

// Leaves payloadFlowTask_ running, unlike tearDown, so late flow samples can still be applied to
// the ended run's snapshot.
void RunController::finishRun() {
    closeTrace(false);
    if (instrumentTask_) instrumentTask_->cancel();
    setTask(instrumentTask_, nullptr, Property::instrumentTask);
    // The event consumer is usually the caller; it goes on reading until its stream ends, and the
    // next tear-down stops it if it does not.
    if (eventTask_) endedRunTasks_.push_back(eventTask_);
    // With no current event task, a later end of this stream is ignored; the copy in
    // endedRunTasks_ keeps the task from being destroyed, and so joined, here.
    setTask(eventTask_, nullptr, Property::eventTask);
    setSession(std::nullopt);
    setDecodeTokens(nullptr);
    setIsStopping(false);
}

void RunController::setOnTurnEnded(TurnEnded callback) {
    onTurnEnded_ = std::move(callback);
    notify(Property::onTurnEnded);
}

std::uint64_t RunController::addObserver(Observer observer) {
    // Keys count up from 1, and the map's order calls observers in the order they were added.
    const std::uint64_t key = nextObserverKey_++;
    observers_.emplace(key, std::move(observer));
    return key;
}

void RunController::removeObserver(std::uint64_t key) { observers_.erase(key); }

void RunController::notify(Property changed) {
    // A copy: an observer may add or remove observers.
    const auto observers = observers_;
    // Because of the copy, an observer removed during this loop is still called for this change,
    // and one added waits for the next.
    for (const auto& [key, observer] : observers) observer(changed);
}

void RunController::setSnapshot(RunSnapshot snapshot) {
    if (snapshot == snapshot_) return;
    snapshot_ = std::move(snapshot);
    notify(Property::snapshot);
}

void RunController::setStatedBudgetBytes(std::optional<std::uint64_t> value) {
    if (value == statedBudgetBytes_) return;
    statedBudgetBytes_ = value;
    notify(Property::statedBudgetBytes);
}

void RunController::setStatedKnobs(RunKnobs value) {
    if (value == statedKnobs_) return;
    statedKnobs_ = std::move(value);
    notify(Property::statedKnobs);
}

void RunController::setPreviousDigest(std::optional<std::string> value) {
    if (value == previousDigest_) return;
    previousDigest_ = std::move(value);
    notify(Property::previousDigest);
}

void RunController::setTrace(std::shared_ptr<RunTraceRecorder> value) {
    if (value == trace_) return;
    trace_ = std::move(value);
    notify(Property::trace);
}

void RunController::setTraceBlock(std::optional<TraceBlock> value) {
    if (value == traceBlock_) return;
    traceBlock_ = value;
    notify(Property::traceBlock);
}

void RunController::setSession(std::optional<HeldSession> value) {
    // Sessions compare by their handle.
    const bool same = value.has_value() == session_.has_value() && (!value || value->handle == session_->handle);
    // Stored even when the handle is the same, since the cancel function may differ.
    session_ = std::move(value);
    if (!same) notify(Property::session);
}

void RunController::setTask(TaskHandle& member, TaskHandle value, Property property) {
    if (value == member) return;
    member = std::move(value);
    notify(property);
}

void RunController::setDecodeTokens(DecodeTokens value) {
    // Functions have no equality: only presence is compared.
    const bool same = static_cast<bool>(value) == static_cast<bool>(decodeTokens_) && !value;
    decodeTokens_ = std::move(value);
    if (!same) notify(Property::decodeTokens);
}

void RunController::setIsStopping(bool value) {
    if (value == isStopping_) return;
    isStopping_ = value;
    notify(Property::isStopping);
}

}  // namespace corvane
