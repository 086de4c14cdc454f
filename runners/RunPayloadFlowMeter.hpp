// A run's payload byte-flow sampler: readers add the bytes they read as deterministic or expert
// bytes, and the meter sends one sample of each window per interval (monotonic interval, wall-clock
// time stamp) on its own serial queue, into a stream that keeps the newest samples. The final sample
// closes the stream; bytes recorded after it are ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/concurrency/AsyncStream.hpp"
#include "runs/contract/RunTelemetry.hpp"

namespace corvane {

class SerialQueue;
class TimerSource;

class RunPayloadFlowMeter {
public:
    enum class Flow { deterministic, expert };

    // The interval runners use.
    static constexpr double defaultIntervalSeconds = 0.5;

    // A meter whose stream keeps the newest payloadFlowBufferLimit samples; a non-positive or
    // non-finite interval takes the default. Not started: start() arms its timer.
    explicit RunPayloadFlowMeter(double intervalSeconds = defaultIntervalSeconds);
    // Stops the timer and ends the stream when no final sample did.
    ~RunPayloadFlowMeter();
    RunPayloadFlowMeter(const RunPayloadFlowMeter&) = delete;
    RunPayloadFlowMeter& operator=(const RunPayloadFlowMeter&) = delete;

    // The sample stream; handed out once (absent afterwards).
    std::optional<AsyncStream<RunPayloadFlowSample>> takeSamples();

    // Starts the timer: one sample per interval until the final sample. Once only.
    void start();
    // Adds `bytes` to a window and its total, unless the meter has finished. Any thread.
    void record(Flow flow, std::uint64_t bytes);
    // Sends the sample of the windows since the last tick and resets them; `final` also finishes
    // the meter, stops its timer and ends its stream. Nothing after the final sample.
    void emitSample(bool final);

    bool isFinished() const;
    std::uint64_t deterministicTotal() const;
    std::uint64_t expertTotal() const;
    double intervalSeconds() const { return intervalSeconds_; }

private:
    struct State;

    const double intervalSeconds_;
    // Shared with the timer's handler, which never owns the queue it runs on.
    std::shared_ptr<State> state_;
    // The queue outlives the timer that fires on it; both exist only once started.
    std::unique_ptr<SerialQueue> queue_;
    std::unique_ptr<TimerSource> timer_;
};

}  // namespace corvane
