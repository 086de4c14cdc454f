/*
 * Drives the meter through its whole life and checks the samples it sends. A test takes the stream
 * once, records bytes into the open window, closes windows with emitSample, and drains the stream
 * after the final sample or the meter's end has closed it. Scripted tests move a shared manual
 * clock, so intervals and stamps are exact; the threaded ones use running timers or a deliberately
 * slow clock and check what must hold under any interleaving. Throughout, window counts reset at
 * each sample while totals and the overflow flag carry on.
 */
#include "runners/RunPayloadFlowMeter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// Reads until next() comes back empty, which marks the end of the stream. Callers therefore send
// the final sample or drop the meter first, or run this on its own thread while another one
// finishes the meter.
std::vector<RunPayloadFlowSample> drain(AsyncStream<RunPayloadFlowSample>& stream) {
    std::vector<RunPayloadFlowSample> samples;
    while (auto sample = stream.next()) samples.push_back(*sample);
    return samples;
}

TEST(RunPayloadFlowMeter, SamplesCarryTheirWindowAndResetIt) {
    // The timer is never started here, so the two windows close exactly where emitSample is
    // called.
    RunPayloadFlowMeter meter(60);
    auto stream = meter.takeSamples();
    ASSERT_TRUE(stream.has_value());
    // The stream can be taken once; a second request gets nothing rather than a competing reader.
    EXPECT_FALSE(meter.takeSamples().has_value());
    meter.record(RunPayloadFlowMeter::Flow::deterministic, 100);
    meter.record(RunPayloadFlowMeter::Flow::expert, 7);
    meter.record(RunPayloadFlowMeter::Flow::deterministic, 1);
    meter.emitSample(false);
    meter.record(RunPayloadFlowMeter::Flow::expert, 5);
    // The second window holds just the 5 expert bytes recorded since the first sample, while the
    // totals keep both windows: 100 + 1 = 101 deterministic and 7 + 5 = 12 expert.
    meter.emitSample(true);
    const auto samples = drain(*stream);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].sequence, 0u);
    EXPECT_EQ(samples[0].deterministicBytes, 101u);
    EXPECT_EQ(samples[0].expertBytes, 7u);
    EXPECT_EQ(samples[1].sequence, 1u);
    EXPECT_EQ(samples[1].deterministicBytes, 0u);
    EXPECT_EQ(samples[1].expertBytes, 5u);
    // Real clocks run here, so the length is unpredictable and just its sign can be checked.
    EXPECT_GE(samples[1].intervalSeconds, 0.0);
    EXPECT_EQ(meter.deterministicTotal(), 101u);
    EXPECT_EQ(meter.expertTotal(), 12u);
}

TEST(RunPayloadFlowMeter, NothingCountsAfterTheFinalSample) {
    RunPayloadFlowMeter meter;
    auto stream = meter.takeSamples();
    meter.start();
    meter.record(RunPayloadFlowMeter::Flow::expert, 3);
    meter.emitSample(true);
    EXPECT_TRUE(meter.isFinished());
    // A large amount, so that a late record would be plain in the total, which must stay at 3.
    meter.record(RunPayloadFlowMeter::Flow::expert, 1000);
    meter.emitSample(false);
    meter.emitSample(true);
    const auto samples = drain(*stream);
    // Must stop the test on failure, since back() on an empty vector is undefined. The timer is
    // running and may add samples of its own, so the count is not fixed.
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.back().expertBytes, 3u);
    EXPECT_EQ(meter.expertTotal(), 3u);
}

TEST(RunPayloadFlowMeter, AWindowThatOverflowsIsFlaggedAndSaturates) {
    RunPayloadFlowMeter meter;
    auto stream = meter.takeSamples();
    meter.record(RunPayloadFlowMeter::Flow::deterministic, UINT64_MAX);
    // Plain unsigned addition would wrap to 1. The window and the total stay at UINT64_MAX
    // instead, and the flag tells readers that the figure is a floor.
    meter.record(RunPayloadFlowMeter::Flow::deterministic, 2);
    meter.emitSample(false);
    meter.record(RunPayloadFlowMeter::Flow::deterministic, 2);
    meter.emitSample(true);
    const auto samples = drain(*stream);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_TRUE(samples[0].didOverflow);
    EXPECT_EQ(samples[0].deterministicBytes, UINT64_MAX);
    // The total overflowed too, so every later sample still says so.
    EXPECT_TRUE(samples[1].didOverflow);
    // The window's own count starts again from zero and is exact, even though the flag stays set
    // because of the total.
    EXPECT_EQ(samples[1].deterministicBytes, 2u);
    EXPECT_EQ(meter.deterministicTotal(), UINT64_MAX);
}

TEST(RunPayloadFlowMeter, TheTimerSamplesUntilTheFinalSampleAndTheStreamKeepsTheNewest) {
    RunPayloadFlowMeter meter(0.001);
    auto stream = meter.takeSamples();
    meter.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Enough ticks for the stream to drop its oldest samples.
    while (std::chrono::steady_clock::now() < deadline) {
        meter.record(RunPayloadFlowMeter::Flow::expert, 1);
        // 400 records at 2 ms or more each take at least 800 ms, room for several hundred ticks of
        // the 1 ms timer and so well past the 120 samples kept. The deadline bounds the loop on a
        // slow machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (meter.expertTotal() >= 400) break;
    }
    meter.emitSample(true);
    const auto samples = drain(*stream);
    ASSERT_GE(samples.size(), 2u);
    // Dropping happens at the old end, so what remains is still one unbroken run of numbers.
    for (std::size_t i = 1; i < samples.size(); ++i) EXPECT_EQ(samples[i].sequence, samples[i - 1].sequence + 1);
    // Only the newest 120 are kept once more were sent.
    if (samples.back().sequence >= 120) {
        // Numbering starts at 0, so a last sequence of 120 means 121 samples were sent and at
        // least one was dropped.
        EXPECT_EQ(samples.size(), 120u);
    } else {
        // On a machine too slow to fill the stream nothing was dropped, so the first sample must
        // still be there.
        EXPECT_EQ(samples.front().sequence, 0u);
    }
}

TEST(RunPayloadFlowMeter, AMeterDroppedWithoutItsFinalSampleEndsItsStream) {
    // Declared outside the inner block so that the stream outlives the meter that feeds it.
    std::optional<AsyncStream<RunPayloadFlowSample>> stream;
    {
        RunPayloadFlowMeter meter(0.001);
        stream = meter.takeSamples();
        meter.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Returning at all is the check: if destroying the meter left the stream open, this call would
    // wait for a sample that can no longer come.
    drain(*stream);
    SUCCEED();
}

// A clock the test moves by hand; the wall clock reads one second per monotonic second after 2026-01-01.
struct ManualClocks {
    // Shared, because the clock functions keep their own copy of the pointer and stay valid even
    // if this struct goes first. Starts at 1'000 ns, so expected stamps include that offset.
    std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'000);

    // Both clocks read the same counter, so a single advance moves monotonic and wall time
    // together.
    RunPayloadFlowMeter::Clocks clocks() const {
        return {[now = now] { return now->load(); },
                [now = now] {
                    return SystemTime(std::chrono::seconds(1'767'225'600)) + std::chrono::nanoseconds(now->load());
                }};
    }
};

constexpr std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max();

// One step of a scripted meter: move the clock, record bytes, or close a window.
struct MeterStep {
    enum class Kind { advance, deterministic, expert, timerSample, finalSample } kind;
    // Nanoseconds for advance, bytes for the two recording kinds, and unused by the two sample
    // kinds.
    std::uint64_t value = 0;
};
MeterStep advance(std::uint64_t ns) { return {MeterStep::Kind::advance, ns}; }
MeterStep dense(std::uint64_t bytes) { return {MeterStep::Kind::deterministic, bytes}; }
MeterStep expert(std::uint64_t bytes) { return {MeterStep::Kind::expert, bytes}; }
const MeterStep tick{MeterStep::Kind::timerSample};
const MeterStep finish{MeterStep::Kind::finalSample};

// Intervals are kept in whole nanoseconds so the tables stay exact; the test converts them to
// seconds when comparing.
struct ExpectedSample {
    std::uint64_t sequence;
    std::uint64_t intervalNanoseconds;
    std::uint64_t deterministicBytes;
    std::uint64_t expertBytes;
    bool didOverflow;
};

// The name becomes part of the generated test name, so it must be unique and made of letters and
// digits. The steps must include a final sample, or draining the stream would not end.
struct MeterScript {
    std::string name;
    std::vector<MeterStep> steps;
    std::vector<ExpectedSample> expected;
};
// GoogleTest finds this by argument lookup and prints the script's name in place of a dump of its
// bytes.
void PrintTo(const MeterScript& script, std::ostream* out) { *out << script.name; }

class RunPayloadFlowMeterScript : public ::testing::TestWithParam<MeterScript> {};

TEST_P(RunPayloadFlowMeterScript, SamplesFollowTheWindowRules) {
    ManualClocks manual;
    // start() is not called, so no timer thread can slip a sample in between the scripted steps.
    RunPayloadFlowMeter meter(RunPayloadFlowMeter::defaultIntervalSeconds, manual.clocks());
    auto stream = meter.takeSamples();
    for (const MeterStep& step : GetParam().steps) {
        switch (step.kind) {
            case MeterStep::Kind::advance:
                *manual.now += step.value;
                break;
            case MeterStep::Kind::deterministic:
                meter.record(RunPayloadFlowMeter::Flow::deterministic, step.value);
                break;
            case MeterStep::Kind::expert:
                meter.record(RunPayloadFlowMeter::Flow::expert, step.value);
                break;
            case MeterStep::Kind::timerSample:
                meter.emitSample(false);
                break;
            case MeterStep::Kind::finalSample:
                meter.emitSample(true);
                break;
        }
    }
    EXPECT_TRUE(meter.isFinished());
    const auto samples = drain(*stream);
    // Has to be an ASSERT: the loop indexes the expected list by the sample's position.
    ASSERT_EQ(samples.size(), GetParam().expected.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const ExpectedSample& want = GetParam().expected[i];
        SCOPED_TRACE(::testing::Message() << "sample " << i);
        EXPECT_EQ(samples[i].sequence, want.sequence);
        EXPECT_DOUBLE_EQ(samples[i].intervalSeconds, static_cast<double>(want.intervalNanoseconds) / 1e9);
        EXPECT_EQ(samples[i].deterministicBytes, want.deterministicBytes);
        EXPECT_EQ(samples[i].expertBytes, want.expertBytes);
        EXPECT_EQ(samples[i].didOverflow, want.didOverflow);
    }
}

// A zero-length window makes no sample and uses up no number. In TwoWindowsInOneNanosecond the 20
// bytes between two ticks at the same instant appear in no sample, and the next one is number 1
// with 1 byte. A final window without bytes is skipped too, unless an overflow was flagged, as the
// fourth sample of AnOverflowStaysInEveryLaterSample shows. In the total-only case, maxBytes - 1
// plus 1 still fits and the next byte overflows, so a window of just 2 bytes is marked.
INSTANTIATE_TEST_SUITE_P(
    Windows, RunPayloadFlowMeterScript,
    ::testing::Values(
        MeterScript{"AnEmptyWindowStillMakesATimerSample",
                    {advance(500'000'000), tick, advance(1), dense(3), finish},
                    {{0, 500'000'000, 0, 0, false}, {1, 1, 3, 0, false}}},
        MeterScript{"AnEmptyFinalWindowMakesNoSample",
                    {dense(5), expert(6), advance(499'900'000), tick, advance(200'000'000), finish},
                    {{0, 499'900'000, 5, 6, false}}},
        MeterScript{"NothingAfterTheFinalSample",
                    {advance(520'000'000), expert(1), finish, advance(10), dense(9), tick, advance(10), finish},
                    {{0, 520'000'000, 0, 1, false}}},
        MeterScript{"AnOverflowStaysInEveryLaterSample",
                    {dense(maxBytes), dense(2), expert(4), advance(5), tick, advance(5), dense(1), tick, advance(5),
                     tick, advance(5), finish},
                    {{0, 5, maxBytes, 4, true}, {1, 5, 1, 0, true}, {2, 5, 0, 0, true}, {3, 5, 0, 0, true}}},
        MeterScript{"AnOverflowOfTheTotalAloneMarksTheWindow",
                    {expert(maxBytes - 1), advance(7), tick, expert(1), expert(1), advance(7), finish},
                    {{0, 7, 0, maxBytes - 1, false}, {1, 7, 0, 2, true}}},
        MeterScript{"TwoWindowsInOneNanosecond",
                    {dense(10), advance(3), tick, dense(20), tick, advance(4), dense(1), tick, finish},
                    {{0, 3, 10, 0, false}, {1, 4, 1, 0, false}}},
        MeterScript{
            "AFinalWindowOfZeroLengthMakesNoSample", {advance(9), tick, dense(8), finish}, {{0, 9, 0, 0, false}}},
        MeterScript{"TheFinalWindowCoversTheTimeSinceTheLastTick",
                    {advance(499'900'000), tick, advance(37'000'000), expert(2), finish},
                    {{0, 499'900'000, 0, 0, false}, {1, 37'000'000, 0, 2, false}}}),
    [](const ::testing::TestParamInfo<MeterScript>& info) { return info.param.name; });

TEST(RunPayloadFlowMeter, ASampleIsStampedWithTheWallClockWhenItsWindowCloses) {
    ManualClocks manual;
    RunPayloadFlowMeter meter(RunPayloadFlowMeter::defaultIntervalSeconds, manual.clocks());
    auto stream = meter.takeSamples();
    *manual.now += 250;
    meter.emitSample(false);
    *manual.now += 250;
    // Without a byte the final window would be empty and would send no second sample to check.
    meter.record(RunPayloadFlowMeter::Flow::expert, 1);
    meter.emitSample(true);
    const auto samples = drain(*stream);
    ASSERT_EQ(samples.size(), 2u);
    const SystemTime base(std::chrono::seconds(1'767'225'600));
    // The clock starts at 1'000 and moves 250 before each closing, giving 1'250 and then 1'500.
    // The stamp is the window's end, not its start.
    EXPECT_EQ(samples[0].at, base + std::chrono::nanoseconds(1'250));
    EXPECT_EQ(samples[1].at, base + std::chrono::nanoseconds(1'500));
}

TEST(RunPayloadFlowMeter, AConsumerThatReadsLateGetsTheNewest120) {
    ManualClocks manual;
    RunPayloadFlowMeter meter(RunPayloadFlowMeter::defaultIntervalSeconds, manual.clocks());
    auto stream = meter.takeSamples();
    for (int i = 0; i < 240; ++i) {
        *manual.now += 500'000'000;
        // Bytes equal the loop index, and so the sequence number, which lets the checks below
        // prove that a kept sample still has its own contents.
        meter.record(RunPayloadFlowMeter::Flow::expert, static_cast<std::uint64_t>(i));
        meter.emitSample(false);
    }
    // The clock has not moved since the last tick, so this ends the stream without adding a
    // sample: 240 were sent, 0 to 239, and 120 to 239 are kept.
    meter.emitSample(true);
    const auto samples = drain(*stream);
    ASSERT_EQ(samples.size(), 120u);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i].sequence, 120 + i);
        EXPECT_EQ(samples[i].expertBytes, 120 + i);
    }
}

// Readers on 8 threads record while the 1 ms timer samples and a consumer reads: every byte shows
// up in exactly one sample, and the samples are numbered without gaps.
TEST(RunPayloadFlowMeter, EightRecordingThreadsLoseNoByte) {
    RunPayloadFlowMeter meter(0.001);
    auto stream = meter.takeSamples();
    std::vector<RunPayloadFlowSample> samples;
    // Reads while the recorders run, so the 120-sample limit does not push samples out. The vector
    // belongs to this thread until it is joined.
    std::thread consumer([&] { samples = drain(*stream); });
    meter.start();
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&meter, t] {
            for (std::uint64_t i = 1; i <= 5'000; ++i) {
                // Even threads record deterministic bytes and odd ones expert bytes, four threads
                // to each flow.
                meter.record(t % 2 == 0 ? RunPayloadFlowMeter::Flow::deterministic : RunPayloadFlowMeter::Flow::expert,
                             i);
                // Short pauses stretch the recording over several timer ticks, so that records and
                // window closings really overlap.
                if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
    }
    // Every recorder must be done before the final sample, because bytes recorded after it are not
    // counted.
    for (auto& reader : readers) reader.join();
    // A final window that closes in the same nanosecond as a timer tick would drop its bytes.
    std::this_thread::sleep_for(std::chrono::microseconds(10));
    // Ends the stream, which is what lets the consumer's drain return; joining the consumer before
    // this would hang.
    meter.emitSample(true);
    consumer.join();
    EXPECT_FALSE(meter.isStarted());

    // Each thread adds 1 + 2 + ... + 5'000 = 12'502'500 bytes, so four threads give 50'010'000 per
    // flow.
    const std::uint64_t perThread = 5'000ull * 5'001 / 2;
    EXPECT_EQ(meter.deterministicTotal(), 4 * perThread);
    EXPECT_EQ(meter.expertTotal(), 4 * perThread);
    std::uint64_t deterministic = 0;
    std::uint64_t expertBytes = 0;
    ASSERT_FALSE(samples.empty());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Holds from index 0 only if no sample was dropped, which the byte sums below rely on as
        // well.
        EXPECT_EQ(samples[i].sequence, i);
        EXPECT_FALSE(samples[i].didOverflow);
        deterministic += samples[i].deterministicBytes;
        expertBytes += samples[i].expertBytes;
    }
    EXPECT_EQ(deterministic, meter.deterministicTotal());
    EXPECT_EQ(expertBytes, meter.expertTotal());
}

// A timer sample and the final sample racing: whichever closes its window second measures it from
// the first one's end, never from a clock reading taken before it (which would wrap to centuries).
TEST(RunPayloadFlowMeter, RacingWindowsNeverMeasureBackwards) {
    // One round may miss the overlap, so the race is repeated with a fresh meter and clock each
    // time.
    for (int round = 0; round < 300; ++round) {
        auto ticks = std::make_shared<std::atomic<std::uint64_t>>(1'000);
        // A clock that lingers after its reading, so that the other thread can close its window
        // in between whenever the meter lets it.
        RunPayloadFlowMeter meter(RunPayloadFlowMeter::defaultIntervalSeconds,
                                  {[ticks] {
                                       // fetch_add returns the old value, so adding the step again
                                       // gives the new one. Readings are distinct and 1'000 ns
                                       // apart: the first is 2'000, the next 3'000.
                                       const std::uint64_t now = ticks->fetch_add(1'000) + 1'000;
                                       std::this_thread::sleep_for(std::chrono::microseconds(200));
                                       return now;
                                   },
                                   {}});
        auto stream = meter.takeSamples();
        std::atomic<bool> go{false};
        // Keeps bytes arriving while both windows close. It leaves its loop once the final sample
        // has finished the meter, so it is joined after the thread that sends that sample.
        std::thread reader([&] {
            while (!meter.isFinished()) meter.record(RunPayloadFlowMeter::Flow::expert, 1);
        });
        std::thread timer([&] {
            while (!go.load()) std::this_thread::yield();
            meter.emitSample(false);
        });
        std::thread last([&] {
            while (!go.load()) std::this_thread::yield();
            meter.emitSample(true);
        });
        // Releases both waiting threads together, so that either may be the first to close its
        // window.
        go.store(true);
        timer.join();
        last.join();
        reader.join();
        const auto samples = drain(*stream);
        std::uint64_t bytes = 0;
        for (const auto& sample : samples) {
            // True intervals are a few microseconds, as each reading moves the clock by 1'000 ns.
            // An unsigned difference taken backwards would be near 2^64 ns, so one second
            // separates the two cleanly.
            ASSERT_LT(sample.intervalSeconds, 1.0) << "round " << round;
            bytes += sample.deterministicBytes + sample.expertBytes;
        }
        // Whichever thread wins, the bytes that were counted must all have reached a sample.
        EXPECT_EQ(bytes, meter.deterministicTotal() + meter.expertTotal()) << "round " << round;
    }
}

TEST(RunPayloadFlowMeter, AFinishedMeterDoesNotStart) {
    RunPayloadFlowMeter meter;
    meter.emitSample(true);
    // Starting after the final sample must be refused, or a timer would run for a meter that can
    // no longer send anything.
    meter.start();
    EXPECT_FALSE(meter.isStarted());
    RunPayloadFlowMeter running;
    running.start();
    EXPECT_TRUE(running.isStarted());
    // A repeated start on a running meter is accepted, and one final sample is still enough to end
    // it.
    running.start();
    running.emitSample(true);
    EXPECT_FALSE(running.isStarted());
}

}  // namespace
}  // namespace corvane
