// A run's payload byte-flow sampler: readers add the bytes they read as deterministic or expert
// bytes, and the meter sends one sample of each window per interval (measured window length,
// wall-clock time stamp) from its own serial queue into a stream that keeps the newest samples. The
// final sample closes the stream; bytes recorded after it are ignored.
//
// Sums saturate at 2^64 - 1 and set an overflow flag. A window's sample is marked overflowed when
// its own sums or the run's totals ever overflowed, so once a total overflowed every later sample
// says so. A window whose measured length is not positive makes no sample (its bytes are dropped),
// and neither does a final window without bytes or overflow. Sample numbers count the samples made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/concurrency/AsyncStream.hpp"
#include "platform/json/DateText.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runs/contract/RunTelemetry.hpp"

namespace corvane {

class SerialQueue;

class RunPayloadFlowMeter {
public:
    enum class Flow { deterministic, expert };

    // The clocks a meter reads; an empty function takes the default.
    struct Clocks {
        // Monotonic nanoseconds (default: the monotonic clock of the storage core).
        std::function<std::uint64_t()> clock;
        // The sample's time stamp (default: the system clock).
        std::function<SystemTime()> wallClock;
    };

    // The interval runners use.
    static constexpr double defaultIntervalSeconds = 0.5;
    // How far a timer tick may slip so that nearby timers share a wake-up.
    static constexpr std::chrono::milliseconds timerLeeway{25};
    // The label of the serial queue the timer fires on.
    static constexpr const char* queueLabel = "dev.corvane.payload-flow";

    // A meter whose stream keeps the newest payloadFlowBufferLimit samples, its first window
    // starting now; a non-positive or non-finite interval takes the default. Not started: start()
    // arms its timer.
    explicit RunPayloadFlowMeter(double intervalSeconds = defaultIntervalSeconds, Clocks clocks = {});
    // Stops the timer and ends the stream when no final sample did.
    ~RunPayloadFlowMeter();
    RunPayloadFlowMeter(const RunPayloadFlowMeter&) = delete;
    RunPayloadFlowMeter& operator=(const RunPayloadFlowMeter&) = delete;

    // The sample stream; handed out once (absent afterwards).
    std::optional<AsyncStream<RunPayloadFlowSample>> takeSamples();

    // Starts the timer: one timer sample per interval until the final sample. Does nothing when
    // already started or finished.
    void start();
    // Adds `bytes` to a window and its total, unless the meter has finished. Any thread; one lock,
    // two saturating additions, no allocation.
    void record(Flow flow, std::uint64_t bytes);
    // Closes the window since the last one (a sample unless the rules above say none) and starts
    // the next; `final` also finishes the meter, stops its timer and ends its stream. Nothing
    // happens after the final call.
    void emitSample(bool final);

    bool isFinished() const;
    bool isStarted() const;
    // The totals since creation, saturating; `didOverflow` once a total overflowed.
    SaturatingSum deterministicTotalSum() const;
    SaturatingSum expertTotalSum() const;
    std::uint64_t deterministicTotal() const { return deterministicTotalSum().value; }
    std::uint64_t expertTotal() const { return expertTotalSum().value; }
    double intervalSeconds() const { return intervalSeconds_; }

private:
    struct State;

    const double intervalSeconds_;
    // Shared with the timer's handler, which holds it weakly.
    std::shared_ptr<State> state_;
    // The queue the timer fires on; made by start() and kept until the meter goes, so that it
    // is never destroyed from its own work.
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace corvane
