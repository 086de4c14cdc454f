#include "runners/RunPayloadFlowMeter.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "platform/concurrency/SerialQueue.hpp"
#include "platform/concurrency/TimerSource.hpp"
#include "runs/contract/RunContract.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

namespace {

double positiveOrDefault(double seconds) {
    return std::isfinite(seconds) && seconds > 0 ? seconds : RunPayloadFlowMeter::defaultIntervalSeconds;
}

RunPayloadFlowMeter::Clocks withDefaults(RunPayloadFlowMeter::Clocks clocks) {
    if (!clocks.clock) clocks.clock = [] { return MonotonicClock::nowNanoseconds(); };
    if (!clocks.wallClock) clocks.wallClock = [] { return std::chrono::system_clock::now(); };
    return clocks;
}

}  // namespace

struct RunPayloadFlowMeter::State {
    State(Clocks givenClocks,
          std::pair<AsyncStream<RunPayloadFlowSample>, AsyncStream<RunPayloadFlowSample>::Continuation> streams)
        : clocks(withDefaults(std::move(givenClocks))),
          continuation(std::move(streams.second)),
          samples(std::move(streams.first)),
          lastTick(clocks.clock()) {}

    // Closes the window ending now; a final call also stops the timer and ends the stream, both
    // outside the lock (a timer's cancel waits for a running handler, which takes the lock).
    void emit(bool final) {
        const SystemTime at = clocks.wallClock();
        std::shared_ptr<TimerSource> stopped;
        {
            std::lock_guard guard(lock);
            if (finished) return;
            // Read under the lock: a window closed by another thread in between can never end
            // after this one, so the difference below never wraps to a window of centuries.
            const std::uint64_t now = clocks.clock();
            const double length = static_cast<double>(now - lastTick) / 1'000'000'000.0;
            const bool hasBytes = deterministicWindow.value != 0 || expertWindow.value != 0;
            const bool overflowed = deterministicWindow.didOverflow || expertWindow.didOverflow ||
                                    deterministicTotal.didOverflow || expertTotal.didOverflow;
            const bool makesSample = std::isfinite(length) && length > 0 && (!final || hasBytes || overflowed);
            if (makesSample) {
                RunPayloadFlowSample sample;
                sample.sequence = sequence;
                sample.at = at;
                sample.intervalSeconds = length;
                sample.deterministicBytes = deterministicWindow.value;
                sample.expertBytes = expertWindow.value;
                sample.didOverflow = overflowed;
                if (sequence != std::numeric_limits<std::uint64_t>::max()) ++sequence;
                // Yielded under the lock: a timer sample can never follow the final one, and the
                // stream keeps the newest samples without blocking.
                (void)continuation.yield(sample);
            }
            deterministicWindow = {};
            expertWindow = {};
            lastTick = now;
            if (final) {
                stopped = std::move(timer);
                finished = true;
            }
        }
        if (final) {
            if (stopped) stopped->cancel();
            continuation.finish();
        }
    }

    const Clocks clocks;
    AsyncStream<RunPayloadFlowSample>::Continuation continuation;

    mutable std::mutex lock;
    std::optional<AsyncStream<RunPayloadFlowSample>> samples;
    std::shared_ptr<TimerSource> timer;
    std::uint64_t lastTick = 0;
    std::uint64_t sequence = 0;
    SaturatingSum deterministicWindow;
    SaturatingSum expertWindow;
    SaturatingSum deterministicTotal;
    SaturatingSum expertTotal;
    bool finished = false;
};

RunPayloadFlowMeter::RunPayloadFlowMeter(double intervalSeconds, Clocks clocks)
    : intervalSeconds_(positiveOrDefault(intervalSeconds)),
      state_(std::make_shared<State>(std::move(clocks), AsyncStream<RunPayloadFlowSample>::make(
                                                            StreamBuffering::newest(payloadFlowBufferLimit)))) {}

RunPayloadFlowMeter::~RunPayloadFlowMeter() {
    std::shared_ptr<TimerSource> timer;
    {
        std::lock_guard guard(state_->lock);
        timer = std::move(state_->timer);
    }
    // Cancelled before the queue goes: the handler is then neither running nor run again.
    if (timer) timer->cancel();
    timer.reset();
    queue_.reset();
    state_->continuation.finish();
}

std::optional<AsyncStream<RunPayloadFlowSample>> RunPayloadFlowMeter::takeSamples() {
    std::lock_guard guard(state_->lock);
    return std::exchange(state_->samples, std::nullopt);
}

void RunPayloadFlowMeter::start() {
    std::shared_ptr<TimerSource> timer;
    {
        std::lock_guard guard(state_->lock);
        if (state_->finished || state_->timer) return;
        if (!queue_) queue_ = std::make_unique<SerialQueue>(queueLabel, QoSClass::utility);
        state_->timer = std::make_shared<TimerSource>(*queue_);
        timer = state_->timer;
        // The handler holds the meter's state weakly: a timer never keeps a meter alive.
        timer->setEventHandler([weak = std::weak_ptr<State>(state_)] {
            if (const auto state = weak.lock()) state->emit(false);
        });
    }
    // A final sample taken meanwhile has cancelled the timer, and a cancelled timer stays unarmed.
    const auto interval =
        std::chrono::duration_cast<TimerSource::Clock::duration>(std::chrono::duration<double>(intervalSeconds_));
    timer->schedule(TimerSource::Clock::now() + interval, interval, timerLeeway);
}

void RunPayloadFlowMeter::record(Flow flow, std::uint64_t bytes) {
    std::lock_guard guard(state_->lock);
    if (state_->finished) return;
    if (flow == Flow::deterministic) {
        state_->deterministicWindow.add(bytes);
        state_->deterministicTotal.add(bytes);
    } else {
        state_->expertWindow.add(bytes);
        state_->expertTotal.add(bytes);
    }
}

void RunPayloadFlowMeter::emitSample(bool final) { state_->emit(final); }

bool RunPayloadFlowMeter::isFinished() const {
    std::lock_guard guard(state_->lock);
    return state_->finished;
}

bool RunPayloadFlowMeter::isStarted() const {
    std::lock_guard guard(state_->lock);
    return state_->timer != nullptr;
}

SaturatingSum RunPayloadFlowMeter::deterministicTotalSum() const {
    std::lock_guard guard(state_->lock);
    return state_->deterministicTotal;
}

SaturatingSum RunPayloadFlowMeter::expertTotalSum() const {
    std::lock_guard guard(state_->lock);
    return state_->expertTotal;
}

}  // namespace corvane
