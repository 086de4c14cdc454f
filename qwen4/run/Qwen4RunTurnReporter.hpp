// How a Qwen4 run watches a chat turn: before every prefill pass and decode step it checks the
// cancellation latch and the memory budget; it sends the prompt passes' phases, keeps the turn clock
// the tokens are timed on and the time the decode steps' checks and reports took. Also the summary's
// plan, streams, turn and read path lines and the mapping of any failure to a RunError. Used on the decode
// thread.
#pragma once

#include "storage/core/ReadBufferArena.hpp"
#include "storage/pipeline/ReadPipelineCounters.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qwen4/chat/Qwen4ChatSession.hpp"
#include "qwen4/model/Qwen4Model.hpp"
#include "qwen4/run/Qwen4RunMeasurements.hpp"
#include "qwen4/runner/Qwen4MemoryPlan.hpp"
#include "runs/contract/RunContract.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

class Qwen4RunTurnReporter {
public:
    using Clock = std::chrono::steady_clock;
    using Sink = std::function<void(RunEvent)>;

    Qwen4RunTurnReporter(
        std::shared_ptr<RunCancellationLatch> latch, Qwen4RunMeasurements& measurements, Sink sink,
        std::function<std::optional<ProcessFootprint>()> footprint,
        std::function<Clock::time_point()> clock = [] { return Clock::now(); });

    // Throws RunError cancelled when the latch is set; samples the footprint into the sentry and
    // throws RunError budgetExceeded when the run's bytes exceed the sentry's budget.
    void checkpoint();
    // The footprint sample and budget check of checkpoint(), without the latch.
    void checkFootprint();
    // Phase "pass i+1 of N" while passes remain.
    void reportPrefillPass(std::int64_t completed, std::int64_t total);
    // Starts the turn clock.
    void startTurn();
    // A token's seconds: since the turn's start or the last lap, on the turn clock; the next lap
    // counts from now, and later checks count as decode steps'.
    double lap();
    // A decode step's report, begun at `started` on the machine's clock, ends now: its time is added
    // to the bookkeeping and the step counted.
    void countDecodeReport(std::chrono::steady_clock::time_point started);
    // The prefill's observer: the checkpoint before every pass and the pass reports.
    Qwen4ChatSession::Observer observer();

    // The phase "pass 1 of N" sent before the first pass.
    static RunPhase prefillPhase(std::int64_t completed, std::int64_t total);
    // The phase "token <index + 1>" sent after a token's telemetry, every layer done.
    static RunPhase decodePhase(std::int64_t index);

    // The time decode steps spent in the checks and reports above: each step after the first
    // token, its checkpoint and its token's report (telemetry sample and events).
    struct Bookkeeping {
        std::int64_t steps = 0;
        double seconds = 0;
    };
    Bookkeeping decodeBookkeeping() const { return bookkeeping_; }

private:
    void book(Clock::time_point started);

    std::shared_ptr<RunCancellationLatch> latch_;
    Qwen4RunMeasurements& measurements_;
    Sink sink_;
    std::function<std::optional<ProcessFootprint>()> footprint_;
    std::function<Clock::time_point()> clock_;
    Clock::time_point mark_{};
    bool decoding_ = false;
    Bookkeeping bookkeeping_;
};

namespace Qwen4RunLines {

// "plan: <rung>, <positions> positions, passes of <n>, requires <r> B of <b> B with the process's <e> B
// resident at entry and <a> B process allowance; <how>" (<r> holds <e> and <a>)
std::string plan(const Qwen4MemoryPlan& plan, std::uint64_t budgetBytes, bool continued);
// The streams a plan leaves the model, with the model's head window tiles and read-ahead bytes.
std::string streams(const Qwen4MemoryPlan& plan, std::int64_t headWindowTiles, std::uint64_t readAheadBytes);
// What the opened model holds resident, read from its arrays: "held: layer dense <d> B, final mixer
// <f> B, head <h> B, routed experts <x> B" (its plan's pinned terms, when it carries the plan out).
inline constexpr const char* heldPrefix = "held: ";
std::string held(const Qwen4Model::ResidentBytes& resident);
// "turn <k>: fed <n> ids in passes [a, b], generated <g> (<reason>), positions <s> to <e>"
std::string turn(const Qwen4ChatSession::Turn& turn);
// How the run read its weights, from its pipeline's counters: through the page cache or around it
// (`uncached`), the dense and expert bytes read (the dense sum saturating), the bytes each route
// served, the engine and the queue depth. "page cache: dense <a> and expert <b> read; <engine> at
// queue depth <d>", or "uncached: dense <a> and expert <b> read, <c> direct + <d> dropped + <e>
// through the cache; <engine> at queue depth <d>".
std::string readPath(bool uncached, const ReadPipelineCounters& reads);
// "per-token checks: <s> s over <n> decode steps"
std::string perTokenChecks(const Qwen4RunTurnReporter::Bookkeeping& bookkeeping);
inline constexpr const char* prefilledAgain = "the held state does not continue this history; it is prefilled again";
// "decode reads: " and one JSON object: the read pipeline's counters over the decode ("counters"),
// its seconds, the shares every decode bench prints ("shares", absent for no time) and what backs
// the arena ("arena").
inline constexpr const char* decodeReadsPrefix = "decode reads: ";
std::string decodeReads(const ReadPipelineCounters& stretch, double seconds, const ReadBufferPages& arena);

}  // namespace Qwen4RunLines

// A RunError passes unchanged; anything else is underlying with its description.
RunError qwen4RunError(const std::exception_ptr& error);

}  // namespace corvane
