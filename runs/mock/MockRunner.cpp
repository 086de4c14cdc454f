/*
 * Plays a scripted token list as a run, on one background thread per run, and reports it through
 * an event stream. start copies the mock's settings and the request into a shared Playback, wires
 * up cancellation and launches play, which yields the events and ends the stream. Two signals stop
 * a run: the latch, set by the session or by a consumer that stops, and the task token, which can
 * also cut a sleep short. Threads are kept in a registry shared by copies of the mock, so that
 * they are joined and not abandoned.
 */
#include "runs/mock/MockRunner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include "platform/concurrency/CancellationToken.hpp"
#include "platform/concurrency/NamedThread.hpp"
#include "platform/device/PowerState.hpp"
#include "platform/text/NumberText.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/MemorySnapshots.hpp"
#include "storage/core/ThermalState.hpp"

namespace corvane {

// The producer threads of the runs a mock started; copies of the mock share them. Finished
// producers are joined when the next run starts, the rest when the last copy goes.
class MockRunner::Producers {
public:
    // Cancels all runs before joining the first, so they wind down side by side and the wait is
    // not the sum of their delays. The entries are swapped out under the lock, and the joins
    // happen without it.
    ~Producers() {
        std::vector<Entry> remaining;
        {
            std::lock_guard guard(lock_);
            remaining.swap(entries_);
        }
        for (auto& entry : remaining) entry.cancellation.cancel();
        for (auto& entry : remaining) entry.thread.join();
    }

    void add(NamedThread thread, CancellationToken cancellation, std::shared_ptr<std::atomic<bool>> done) {
        std::vector<Entry> finished;
        {
            std::lock_guard guard(lock_);
            // Running entries move to the front and finished ones to the back: running A, finished
            // B, running C becomes A, C, then B, and only B is taken out.
            auto split =
                std::stable_partition(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.done->load(); });
            std::move(split, entries_.end(), std::back_inserter(finished));
            entries_.erase(split, entries_.end());
            entries_.push_back({std::move(thread), std::move(cancellation), std::move(done)});
        }
        // Joining happens after the lock is released, so another copy starting a run does not wait
        // for it. These threads have already set their flag and have little left to do but return.
        for (auto& entry : finished) entry.thread.join();
    }

private:
    struct Entry {
        NamedThread thread;
        CancellationToken cancellation;
        // Set by the producer after play returns. It is shared because the thread and this entry
        // both hold it.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex lock_;
    std::vector<Entry> entries_;
};

namespace {

constexpr double largestDelaySeconds = 18446744073.709551615;  // 2^64 - 1 nanoseconds
// The largest accepted delay is about 1.8e19 nanoseconds, more than a signed 64-bit count can hold
// (about 9.2e18). Capping at 1e18 keeps the cast in play defined.
constexpr double maximumSleepNanoseconds = 1e18;

// Holds copies of the settings, so a producer does not reach back into the MockRunner that started
// it.
struct Playback {
    RunHandleID handle;
    RunnerCapabilities capabilities;
    RunRequest request;
    std::vector<std::int64_t> tokens;
    std::shared_ptr<RunCancellationLatch> latch;
    CancellationToken task;
    double secondsPerToken = 0;
    std::optional<RunError> failure;
};

using Clock = std::chrono::steady_clock;

// Elapsed time comes from the steady clock, so a change of the system time cannot bend it;
// timestamps in the events use the system clock.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

RunTelemetry sample(const Playback& run, Clock::time_point start, const std::string& phase, std::size_t played) {
    RunTelemetry t;
    t.at = std::chrono::system_clock::now();
    t.elapsed = secondsSince(start);
    t.phase = phase;
    // This is the average since the run began, not the rate of the last token. The guard avoids
    // dividing by zero when the clock has not advanced yet.
    if (t.elapsed > 0) t.tokensPerSecond = static_cast<double>(played) / t.elapsed;
    t.bytes = ByteAccounting{0, 0, 0};
    t.bytesPerSecond = 0;
    t.bytesPerToken = 0;
    t.byteAccountingReported = true;
    t.declaredBudgetBytes = run.request.memoryBudgetBytes;
    const auto footprint = ProcessFootprint::current();
    // A footprint that cannot be read is reported as 0 bytes, while the available bytes are left
    // absent.
    t.footprintBytes = footprint ? footprint->footprintBytes : 0;
    t.peakFootprintBytes = footprint ? footprint->peakFootprintBytes : 0;
    t.availableBytes = footprint ? footprint->availableBytes : std::nullopt;
    const auto usage = MemoryUsage::current();
    t.residentBytes = usage ? usage->residentBytes : 0;
    t.thermalState = thermalStateNameFromRawValue(ThermalState::currentName()).value_or(ThermalStateName::unknown);
    t.lowPowerMode = lowPowerModeEnabled();
    return t;
}

void play(const Playback& run, const AsyncStream<RunEvent>::Continuation& events) {
    const auto start = Clock::now();
    const auto stopRequested = [&] { return run.latch->isCancelled() || run.task.isCancelled(); };
    events.yield({RunEvent::Accepted{{run.handle, run.capabilities.model, run.request.memoryBudgetBytes,
                                      run.request.pinPlan, run.request.knobs, run.request.artifact.root.string(),
                                      std::chrono::system_clock::now()}}});
    events.yield({RunEvent::Log{"MockRunner: no artifact is read and no number here is a measurement."}});

    std::vector<std::int64_t> played;
    std::vector<ThermalTransition> trail;
    const std::size_t count = run.tokens.size();
    const bool margins = run.request.knobs.captureRoutingMargins.value_or(false);
    for (std::size_t i = 0; i < count; ++i) {
        // Only a stop that arrives before the first token leads to an empty run. Later stops are
        // tested at the bottom of the loop, after a token's events have gone out, so a token that
        // has been announced by its phase is also delivered.
        if (i == 0 && stopRequested()) break;
        // Three tokens give the phases "prefill", "decode 1" and "decode 2", with progress 1/3,
        // 2/3 and 1.
        const std::string phase = i == 0 ? "prefill" : "decode " + std::to_string(i);
        events.yield({RunEvent::Phase{{phase, std::nullopt, static_cast<double>(i + 1) / static_cast<double>(count),
                                       "simulated", std::nullopt, std::nullopt}}});
        if (run.secondsPerToken > 0) {
            // An interrupted sleep is ignored: the token of this group is still delivered. Delays past
            // about 31 years sleep that long, so the wait's deadline (now + delay) stays within the clock.
            const double nanoseconds = std::min(std::floor(run.secondsPerToken * 1e9), maximumSleepNanoseconds);
            (void)run.task.sleepFor(std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(nanoseconds)));
        }
        events.yield({RunEvent::Token{{static_cast<std::int64_t>(i), run.tokens[i], std::nullopt, run.secondsPerToken,
                                       i == 0, margins ? std::optional<double>(0.5) : std::nullopt}}});
        // Recorded before the sample is taken, so the token rate includes this token.
        played.push_back(run.tokens[i]);
        auto telemetry = sample(run, start, phase, played.size());
        // The trail copies its values here because the next line moves the telemetry away.
        trail.push_back({telemetry.thermalState, telemetry.elapsed, phase});
        events.yield({RunEvent::Telemetry{std::move(telemetry)}});
        if (i + 1 < count && stopRequested()) break;
    }

    auto final = sample(run, start, "finished", played.size());
    // Read once, so the headline and the closing event agree. A stop that comes after the last
    // token still marks the run as cancelled, even though the whole script was played.
    const bool cancelled = stopRequested();
    RunSummary summary;
    summary.handle = run.handle;
    summary.model = run.capabilities.model;
    summary.tokenIDs = played;
    summary.wallSeconds = final.elapsed;
    if (final.elapsed > 0) summary.tokensPerSecond = static_cast<double>(played.size()) / final.elapsed;
    summary.peakFootprintBytes = final.peakFootprintBytes;
    summary.budgetRespected = run.request.memoryBudgetBytes >= final.peakFootprintBytes;
    // Moved only after the elapsed time and the peak have been read from it.
    summary.finalTelemetry = std::move(final);
    summary.thermalTrail = std::move(trail);
    summary.headline = (cancelled ? "MockRunner cancelled after " : "MockRunner produced ") +
                       std::to_string(played.size()) + " simulated token(s)";
    summary.lines = {"This is MockRunner. No artifact was opened and no byte was read.",
                     "Declared budget: " + std::to_string(run.request.memoryBudgetBytes) + " bytes."};
    summary.gitRevision = std::string(BuildInfo::gitRevision());

    // A configured failure takes precedence over both endings: the tokens have been delivered, but
    // the stream closes with the error and the summary is not sent.
    if (run.failure) {
        events.finish(std::make_exception_ptr(*run.failure));
        return;
    }
    if (cancelled) {
        events.yield({RunEvent::Cancelled{std::move(summary)}});
    } else {
        events.yield({RunEvent::Finished{std::move(summary)}});
    }
    events.finish();
}

}  // namespace

MockRunner::MockRunner(RunnerCapabilities capabilities, std::vector<std::int64_t> scriptedTokenIDs,
                       double secondsPerToken, std::optional<RunError> failure)
    : capabilities_(std::move(capabilities)),
      scriptedTokenIDs_(std::move(scriptedTokenIDs)),
      secondsPerToken_(secondsPerToken),
      failure_(std::move(failure)),
      producers_(std::make_shared<Producers>()) {
    // NaN compares false with everything, so the upper bound alone would let it through.
    if (!std::isfinite(secondsPerToken) || secondsPerToken > largestDelaySeconds) {
        throw MockRunnerConfigurationError(
            "MockRunner.secondsPerToken must be finite and at most 2^64 - 1 nanoseconds (about 18446744073.7 s), not " +
            shortestText(secondsPerToken));
    }
}

// Sharing producers_ means that destroying one copy leaves its runs playing as long as another
// copy lives.
MockRunner::MockRunner(const MockRunner& other)
    : RunnerFacade(other),
      capabilities_(other.capabilities_),
      scriptedTokenIDs_(other.scriptedTokenIDs_),
      secondsPerToken_(other.secondsPerToken_),
      failure_(other.failure_),
      producers_(other.producers_) {}

MockRunner::~MockRunner() = default;

const RunnerCapabilities& MockRunner::defaultCapabilities() {
    static const RunnerCapabilities capabilities(
        ModelID{"kimi-k3"}, ArtifactLayout::k3FlagshipLayerStreams,
        {"expertReadAhead", "expertsPerDispatch", "queueDepth", "granularity", "mlxCacheLimitBytes", "logitChunkRows",
         "deterministicReadAheadLayers", "readAheadReserveBytes"},
        5800000000, 1, 1, false, false, true, TokenEventGranularity::perPass);
    return capabilities;
}

void MockRunner::validate(const RunRequest& request) const { validateRunRequest(request, capabilities_); }

RunSession MockRunner::start(const RunRequest& request) {
    // Comes first, so a refused request creates neither a stream nor a thread.
    validate(request);
    auto run = std::make_shared<Playback>();
    run->handle = RunHandleID::random();
    run->capabilities = capabilities_;
    run->request = request;
    run->latch = std::make_shared<RunCancellationLatch>();
    run->secondsPerToken = secondsPerToken_;
    run->failure = failure_;
    // The lower bound of 1 keeps a zero or negative limit from becoming a huge unsigned count. A
    // script of 5 tokens plays 3 under a limit of 3 and all 5 under a limit of 10; an empty script
    // plays none.
    const auto playable = static_cast<std::size_t>(std::max<std::int64_t>(1, request.maximumNewTokens));
    run->tokens.assign(scriptedTokenIDs_.begin(), scriptedTokenIDs_.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                                  playable, scriptedTokenIDs_.size())));

    auto [events, continuation] = AsyncStream<RunEvent>::make(StreamBuffering::unbounded());
    // The consumer's stopping sets the latch; any end of the stream stops the producer.
    continuation.onTermination([latch = run->latch, task = run->task](StreamTermination why) {
        // A normal finish also reaches this handler, so the latch is set only for a cancellation;
        // by then play has already settled how the run ended.
        if (why == StreamTermination::cancelled) latch->cancel();
        task.cancel();
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    NamedThread producer(ThreadOptions("corvane.mock-run"), [run, continuation = continuation, done] {
        play(*run, continuation);
        done->store(true);
    });
    producers_->add(std::move(producer), run->task, done);

    // The session's cancel sets the latch alone, so it does not cut short a sleep in progress: the
    // current token still arrives after its full delay, and then the run stops.
    RunSession session{run->handle, std::move(events), std::nullopt, [latch = run->latch] { latch->cancel(); }};
    return session;
}

}  // namespace corvane
