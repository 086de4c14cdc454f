// A runner for controller tests whose run is whatever the test yields into its streams: validate and
// start refuse with a given error, a started run hands out its event and payload-flow producers and
// counts its cancellations; an instrumented variant also streams instrument samples.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "run-control/controller/InstrumentedRunner.hpp"
#include "runs/contract/RunContract.hpp"
#include "runs/mock/MockRunner.hpp"

namespace corvane::testing_support {

class ScriptedRunner : public InstrumentedRunner {
public:
    using Events = AsyncStream<RunEvent>::Continuation;
    using Flow = AsyncStream<RunPayloadFlowSample>::Continuation;
    using Instruments = AsyncStream<InstrumentSample>::Continuation;

    // Errors validate and start throw (none: they pass).
    std::exception_ptr validateError;
    std::exception_ptr startError;
    bool withPayloadFlow = false;
    bool withInstruments = false;

    RunnerCapabilities capabilities() const override { return MockRunner::defaultCapabilities(); }
    void validate(const RunRequest&) const override {
        ++validateCalls;
        if (validateError) std::rethrow_exception(validateError);
    }
    RunSession start(const RunRequest&) override {
        ++startCalls;
        if (startError) std::rethrow_exception(startError);
        auto [events, eventProducer] = AsyncStream<RunEvent>::make(StreamBuffering::unbounded());
        RunSession session{RunHandleID::random(), std::move(events), std::nullopt, nullptr};
        auto cancels = std::make_shared<std::atomic<int>>(0);
        session.cancel = [cancels] { ++*cancels; };
        std::lock_guard guard(lock_);
        if (withPayloadFlow) {
            auto [flow, flowProducer] = AsyncStream<RunPayloadFlowSample>::make(StreamBuffering::newest(120));
            session.payloadFlow.emplace(std::move(flow));
            flow_.emplace(flowProducer);
        } else {
            flow_.reset();
        }
        events_.emplace(eventProducer);
        handle_ = session.handle;
        cancels_ = cancels;
        return session;
    }
    AsyncStream<InstrumentSample> instrumentSamples(const RunSession&) override {
        auto [samples, producer] = AsyncStream<InstrumentSample>::make(StreamBuffering::unbounded());
        std::lock_guard guard(lock_);
        instruments_.emplace(producer);
        if (!withInstruments) instruments_->finish();
        return std::move(samples);
    }

    // The latest run's producers, handle and cancellation count.
    Events events() const {
        std::lock_guard guard(lock_);
        return *events_;
    }
    Flow flow() const {
        std::lock_guard guard(lock_);
        return *flow_;
    }
    Instruments instruments() const {
        std::lock_guard guard(lock_);
        return *instruments_;
    }
    RunHandleID handle() const {
        std::lock_guard guard(lock_);
        return handle_;
    }
    int cancelCount() const {
        std::lock_guard guard(lock_);
        return cancels_ ? cancels_->load() : 0;
    }
    // Lets go of the latest run's producers: its streams end (normally) once nothing else holds them.
    void dropProducers() {
        std::lock_guard guard(lock_);
        events_.reset();
        flow_.reset();
        instruments_.reset();
    }

    mutable std::atomic<int> validateCalls{0};
    std::atomic<int> startCalls{0};

private:
    mutable std::mutex lock_;
    std::optional<Events> events_;
    std::optional<Flow> flow_;
    std::optional<Instruments> instruments_;
    RunHandleID handle_;
    std::shared_ptr<std::atomic<int>> cancels_;
};

// A plain runner (no instruments) over a ScriptedRunner.
class PlainScriptedRunner : public RunnerFacade {
public:
    explicit PlainScriptedRunner(ScriptedRunner& script) : script_(script) {}
    RunnerCapabilities capabilities() const override { return script_.capabilities(); }
    void validate(const RunRequest& request) const override { script_.validate(request); }
    RunSession start(const RunRequest& request) override { return script_.start(request); }

private:
    ScriptedRunner& script_;
};

}  // namespace corvane::testing_support
