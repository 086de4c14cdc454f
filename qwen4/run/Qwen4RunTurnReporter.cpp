/*
 * Carries a chat turn's cancellation and budget checks, its progress events and its timings, and
 * formats the run's summary lines. The session calls back through the observer: a checkpoint may
 * end the turn by throwing, while a prefill report only sends an event to the sink. startTurn()
 * sets the mark that lap() measures from, and the first lap also switches the checkpoints over to
 * being booked as decode time. Two clocks are in play: token times come from the injected one,
 * bookkeeping from the machine's. The line builders keep no state and work only from the values
 * passed in.
 */
#include "qwen4/run/Qwen4RunTurnReporter.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "runners/engine/PipelineReadAccounting.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {

// The measurements are held by reference and must outlive the reporter. Their sentry is looked up
// at each check, so one set after construction is still honoured.
Qwen4RunTurnReporter::Qwen4RunTurnReporter(std::shared_ptr<RunCancellationLatch> latch,
                                           Qwen4RunMeasurements& measurements, Sink sink,
                                           std::function<std::optional<ProcessFootprint>()> footprint,
                                           std::function<Clock::time_point()> clock)
    : latch_(std::move(latch)),
      measurements_(measurements),
      sink_(std::move(sink)),
      footprint_(std::move(footprint)),
      clock_(std::move(clock)) {}

// `started` must come from the machine's steady clock. The injected clock returns the same type,
// so the compiler would not catch a mix-up.
void Qwen4RunTurnReporter::book(Clock::time_point started) {
    bookkeeping_.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void Qwen4RunTurnReporter::checkpoint() {
    // Timed with the machine's clock (not the injected one) only while decoding.
    const auto started = std::chrono::steady_clock::now();
    // The destructor does the booking, so a check that throws is timed as well as one that
    // returns.
    struct Booked {
        Qwen4RunTurnReporter& reporter;
        Clock::time_point started;
        ~Booked() {
            if (reporter.decoding_) reporter.book(started);
        }
    } booked{*this, started};
    // The latch comes first: a cancelled run that is also over budget ends as cancelled, and no
    // footprint is sampled.
    latch_->throwIfCancelled();
    checkFootprint();
}

void Qwen4RunTurnReporter::checkFootprint() {
    const auto& sentry = measurements_.sentry;
    if (!sentry) return;
    // A footprint that cannot be read skips the check for this call rather than failing the run.
    if (const auto sample = footprint_()) {
        const auto bytes = sentry->sampleFootprint(sample->footprintBytes, sample->peakFootprintBytes);
        // Strictly greater: bytes equal to the budget pass, one byte more throws.
        if (bytes > sentry->declaredBudgetBytes()) {
            throw RunError(RunError::BudgetExceeded{bytes, sentry->declaredBudgetBytes()});
        }
    }
}

RunPhase Qwen4RunTurnReporter::prefillPhase(std::int64_t completed, std::int64_t total) {
    RunPhase phase;
    phase.name = "prefill";
    phase.generationStage = RunGenerationStage::prefill;
    // `completed` counts finished passes, while the text names the one about to run: 2 of 4 gives
    // the fraction 0.5 and "pass 3 of 4". The floor of 1 keeps a total of 0 from dividing by zero.
    phase.fraction = static_cast<double>(completed) / static_cast<double>(std::max<std::int64_t>(total, 1));
    phase.detail = "pass " + std::to_string(completed + 1) + " of " + std::to_string(total);
    phase.promptPass = RunPromptPassProgress{completed + 1, total};
    return phase;
}

void Qwen4RunTurnReporter::reportPrefillPass(std::int64_t completed, std::int64_t total) {
    // When the last pass is done there is no next one to announce; without the test, 4 of 4 would
    // read "pass 5 of 4".
    if (completed < total) sink_(RunEvent{RunEvent::Phase{prefillPhase(completed, total)}});
}

void Qwen4RunTurnReporter::startTurn() { mark_ = clock_(); }

double Qwen4RunTurnReporter::lap() {
    // One reading both ends this lap and starts the next, so consecutive laps add up to the time
    // since startTurn() with no gaps.
    const auto now = clock_();
    const double interval = std::chrono::duration<double>(now - mark_).count();
    mark_ = now;
    // Every check after a token is a decode step's.
    decoding_ = true;
    return interval;
}

void Qwen4RunTurnReporter::countDecodeReport(std::chrono::steady_clock::time_point started) {
    book(started);
    // Steps are counted here alone; a checkpoint adds seconds to the same total but no step.
    ++bookkeeping_.steps;
}

RunPhase Qwen4RunTurnReporter::decodePhase(std::int64_t index) {
    RunPhase phase;
    phase.name = "decode";
    phase.generationStage = RunGenerationStage::decode;
    // A token is reported once its pass walked every layer.
    phase.fraction = 1.0;
    phase.detail = "token " + std::to_string(index + 1);
    return phase;
}

Qwen4ChatSession::Observer Qwen4RunTurnReporter::observer() {
    Qwen4ChatSession::Observer observer;
    // Both callbacks capture `this`, so the reporter must stay alive and in place as long as the
    // observer may be called.
    observer.checkpoint = [this] { checkpoint(); };
    observer.prefillPass = [this](std::int64_t completed, std::int64_t total) { reportPrefillPass(completed, total); };
    return observer;
}

namespace Qwen4RunLines {

std::string plan(const Qwen4MemoryPlan& plan, std::uint64_t budgetBytes, bool continued) {
    return "plan: " + std::string(rawValue(plan.rung)) + ", " + std::to_string(plan.contextPositions()) +
           " positions, passes of " + std::to_string(plan.passTokens) + ", requires " +
           std::to_string(plan.requiredBudgetBytes()) + " B of " + std::to_string(budgetBytes) +
           " B with the process's " + std::to_string(plan.residentAtEntryBytes) + " B resident at entry and " +
           std::to_string(plan.processAllowanceBytes) + " B process allowance; " +
           (continued ? "continued from the held state" : "prefilled from the conversation");
}

std::string streams(const Qwen4MemoryPlan& plan, std::int64_t headWindowTiles, std::uint64_t readAheadBytes) {
    if (plan.streamCycleBytes == 0) return "streams: no dense weights and no head tiles; both are resident";
    std::string line = "streams: head windows of " + std::to_string(headWindowTiles) + " tiles, read-ahead ";
    // With no bytes held the line ends in "none", whatever depth the plan states.
    if (readAheadBytes == 0) return line + "none";
    return line + std::to_string(plan.readAheadDepth) + " steps, " + std::to_string(readAheadBytes) + " B held";
}

std::string held(const Qwen4Model::ResidentBytes& resident) {
    // heldPrefix is a plain pointer; wrapping the literal in std::string makes `+` concatenate,
    // since two pointers cannot be added.
    return heldPrefix + std::string("layer dense ") + std::to_string(resident.layerDense) + " B, final mixer " +
           std::to_string(resident.finalMixer) + " B, head " + std::to_string(resident.head) + " B, routed experts " +
           std::to_string(resident.experts) + " B";
}

std::string turn(const Qwen4ChatSession::Turn& turn) {
    // Passes of 128 and 72 ids become "[128, 72]"; a turn without passes gives "[]".
    std::string passes = "[";
    for (std::size_t i = 0; i < turn.passes.size(); ++i) {
        if (i > 0) passes += ", ";
        passes += std::to_string(turn.passes[i]);
    }
    passes += "]";
    return "turn " + std::to_string(turn.index + 1) + ": fed " + std::to_string(turn.fedTokenIDs.size()) +
           " ids in passes " + passes + ", generated " + std::to_string(turn.generatedTokenIDs.size()) + " (" +
           turn.finishReason + "), positions " + std::to_string(turn.startPosition) + " to " +
           std::to_string(turn.endPosition);
}

std::string decodeReads(const ReadPipelineCounters& stretch, double seconds, const ReadBufferPages& arena) {
    nlohmann::ordered_json json;
    json["seconds"] = seconds;
    nlohmann::ordered_json counters;
    to_json(counters, stretch);
    json["counters"] = counters;
    // A stretch of no length has nothing to divide by, so the "shares" key is left out.
    if (seconds > 0) {
        // Each share is a time of the stretch over its length; the rates are bytes landed over the
        // time a read was at the device, and over the stretch.
        const auto shareOf = [seconds](double part) { return std::min(1.0, part / seconds); };
        const auto bytes = static_cast<double>(stretch.bytesLanded());
        json["shares"] = {{"deviceBusy", shareOf(stretch.busySeconds)},
                          {"overlap", shareOf(stretch.overlapSeconds)},
                          {"expertReadWait", shareOf(stretch.kind(ReadKind::expert).waitSeconds)},
                          {"denseReadWait", shareOf(stretch.kind(ReadKind::dense).waitSeconds +
                                                    stretch.kind(ReadKind::other).waitSeconds)},
                          {"bytesPerBusySecond", stretch.busySeconds > 0 ? bytes / stretch.busySeconds : 0.0},
                          {"bytesPerSecond", bytes / seconds}};
    }
    nlohmann::json pages;
    to_json(pages, arena);
    json["arena"] = pages;
    return decodeReadsPrefix + json.dump();
}

std::string readPath(bool uncached, const ReadPipelineCounters& reads) {
    const DeepSeekV4ReadAccountingSnapshot landed = pipelineReadAccounting(reads, 0);
    const std::string bytes = "dense " + formatByteCount(landed.deterministicBytesRead) + " and expert " +
                              formatByteCount(landed.expertBytesRead) + " read";
    const std::string engine = reads.engine + " at queue depth " + std::to_string(reads.queueDepth);
    // The split by route is printed only for uncached runs; both forms end with the engine and
    // queue depth.
    if (!uncached) return "page cache: " + bytes + "; " + engine;
    return "uncached: " + bytes + ", " + formatByteCount(reads.directBytes) + " direct + " +
           formatByteCount(reads.cacheDroppedBytes) + " dropped + " + formatByteCount(reads.cachedBytes) +
           " through the cache; " + engine;
}

std::string perTokenChecks(const Qwen4RunTurnReporter::Bookkeeping& bookkeeping) {
    char seconds[32];
    // Nine decimals keep very short checks visible: 0.0000004 s prints as 0.000000400, where
    // std::to_string would show 0.000000.
    std::snprintf(seconds, sizeof seconds, "%.9f", bookkeeping.seconds);
    return "per-token checks: " + std::string(seconds) + " s over " + std::to_string(bookkeeping.steps) +
           " decode steps";
}

}  // namespace Qwen4RunLines

RunError qwen4RunError(const std::exception_ptr& error) {
    try {
        // Rethrowing is how the type behind the pointer is recovered. The pointer must not be
        // null, which std::rethrow_exception requires.
        std::rethrow_exception(error);
    } catch (const RunError& runError) {
        // Matched ahead of the general handlers, so the error keeps its case instead of being
        // reduced to its text.
        return runError;
    } catch (const std::exception& other) {
        return RunError(RunError::Underlying{other.what()});
    } catch (...) {
        return RunError(RunError::Underlying{"an unknown error"});
    }
}

}  // namespace corvane
