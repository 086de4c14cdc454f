#include "runners/RunPayloadFlowMeter.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include "platform/concurrency/SerialQueue.hpp"
#include "platform/concurrency/TimerSource.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;

// Adds with saturation; returns whether the sum overflowed.
bool addSaturating(std::uint64_t& into, std::uint64_t bytes) {
    if (const auto sum = checkedAdd(into, bytes)) {
        into = *sum;
        return false;
    }
    into = UINT64_MAX;
    return true;
}

double positiveOrDefault(double seconds) {
    return std::isfinite(seconds) && seconds > 0 ? seconds : RunPayloadFlowMeter::defaultIntervalSeconds;
}

}  // namespace

struct RunPayloadFlowMeter::State {
    explicit State(
        std::pair<AsyncStream<RunPayloadFlowSample>, AsyncStream<RunPayloadFlowSample>::Continuation> streams)
        : continuation(std::move(streams.second)), samples(std::move(streams.first)) {}

    // Returns whether this call finished the meter.
    bool emit(bool final) {
        std::lock_guard guard(lock);
        if (finished) return false;
        const auto now = Clock::now();
        RunPayloadFlowSample sample;
        sample.sequence = sequence++;
        sample.at = std::chrono::system_clock::now();
        sample.intervalSeconds = std::chrono::duration<double>(now - lastTick).count();
        sample.deterministicBytes = std::exchange(deterministicWindow, 0);
        sample.expertBytes = std::exchange(expertWindow, 0);
        sample.didOverflow = std::exchange(windowOverflowed, false);
        lastTick = now;
        // Yielded under the lock so that samples enter the stream in sequence order.
        continuation.yield(sample);
        if (final) {
            finished = true;
            continuation.finish();
        }
        return final;
    }

    AsyncStream<RunPayloadFlowSample>::Continuation continuation;
    std::optional<AsyncStream<RunPayloadFlowSample>> samples;
    std::mutex lock;
    Clock::time_point lastTick = Clock::now();
    std::uint64_t sequence = 0;
    std::uint64_t deterministicWindow = 0;
    std::uint64_t expertWindow = 0;
    std::uint64_t deterministicTotal = 0;
    std::uint64_t expertTotal = 0;
    bool windowOverflowed = false;
    bool finished = false;
};

RunPayloadFlowMeter::RunPayloadFlowMeter(double intervalSeconds)
    : intervalSeconds_(positiveOrDefault(intervalSeconds)),
      state_(std::make_shared<State>(
          AsyncStream<RunPayloadFlowSample>::make(StreamBuffering::newest(payloadFlowBufferLimit)))) {}

RunPayloadFlowMeter::~RunPayloadFlowMeter() {
    if (timer_) timer_->cancel();
    timer_.reset();
    queue_.reset();
    state_->continuation.finish();
}

std::optional<AsyncStream<RunPayloadFlowSample>> RunPayloadFlowMeter::takeSamples() {
    std::lock_guard guard(state_->lock);
    return std::exchange(state_->samples, std::nullopt);
}

void RunPayloadFlowMeter::start() {
    if (timer_ || isFinished()) return;
    queue_ = std::make_unique<SerialQueue>("corvane.payload-flow", QoSClass::utility);
    timer_ = std::make_unique<TimerSource>(*queue_);
    timer_->setEventHandler([state = state_] { state->emit(false); });
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(intervalSeconds_));
    timer_->schedule(Clock::now() + interval, interval, interval / 10);
}

void RunPayloadFlowMeter::record(Flow flow, std::uint64_t bytes) {
    std::lock_guard guard(state_->lock);
    if (state_->finished) return;
    if (flow == Flow::deterministic) {
        state_->windowOverflowed |= addSaturating(state_->deterministicWindow, bytes);
        addSaturating(state_->deterministicTotal, bytes);
    } else {
        state_->windowOverflowed |= addSaturating(state_->expertWindow, bytes);
        addSaturating(state_->expertTotal, bytes);
    }
}

void RunPayloadFlowMeter::emitSample(bool final) {
    if (state_->emit(final) && timer_) timer_->cancel();
}

bool RunPayloadFlowMeter::isFinished() const {
    std::lock_guard guard(state_->lock);
    return state_->finished;
}

std::uint64_t RunPayloadFlowMeter::deterministicTotal() const {
    std::lock_guard guard(state_->lock);
    return state_->deterministicTotal;
}

std::uint64_t RunPayloadFlowMeter::expertTotal() const {
    std::lock_guard guard(state_->lock);
    return state_->expertTotal;
}

}  // namespace corvane
