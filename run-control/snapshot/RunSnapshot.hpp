// The one value that describes the run of the current chat turn: its state, what the runner has
// reported so far, the instrument data, the outcome and the reproducibility footer; the updates the
// run controller applies for phases, telemetry and payload-flow samples, and the figures the chat
// screen and the instrument panel derive from it (absent whenever they cannot be computed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/DateText.hpp"
#include "run-control/snapshot/RunSnapshotValues.hpp"
#include "runs/contract/RunContract.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

struct RunSnapshot {
    struct State {
        struct Halted {
            RunFault fault;
            bool operator==(const Halted&) const = default;
        };
        struct Refused {
            RunError error;
            bool operator==(const Refused&) const = default;
        };
        struct Idle {
            bool operator==(const Idle&) const = default;
        };
        struct Validating {
            bool operator==(const Validating&) const = default;
        };
        struct Running {
            bool operator==(const Running&) const = default;
        };
        struct Finished {
            bool operator==(const Finished&) const = default;
        };
        struct Cancelled {
            bool operator==(const Cancelled&) const = default;
        };
        std::variant<Halted, Refused, Idle, Validating, Running, Finished, Cancelled> value = Idle{};

        static State halted(RunFault fault) { return {Halted{std::move(fault)}}; }
        static State refused(RunError error) { return {Refused{std::move(error)}}; }
        static State idle() { return {Idle{}}; }
        static State validating() { return {Validating{}}; }
        static State running() { return {Running{}}; }
        static State finished() { return {Finished{}}; }
        static State cancelled() { return {Cancelled{}}; }

        template <class Case>
        bool is() const {
            return std::holds_alternative<Case>(value);
        }
        template <class Case>
        const Case* as() const {
            return std::get_if<Case>(&value);
        }
        // Validating or running.
        bool isLive() const { return is<Validating>() || is<Running>(); }
        bool operator==(const State&) const = default;
    };

    // The flow history keeps this many samples, the newest.
    static constexpr std::size_t flowHistoryLimit = 120;

    State state;
    std::optional<RunAcceptance> acceptance;
    std::optional<RunPhase> phase;
    std::optional<RunTelemetry> telemetry;
    std::vector<TokenEvent> tokens;
    std::optional<std::string> generatedText;
    std::vector<std::string> log;
    std::optional<SystemTime> startedAt;
    double elapsed = 0;
    std::vector<LayerCell> ladder;
    std::vector<FlowSample> flow;
    std::optional<StallAccounting> stalls;
    std::optional<CacheStrip> cache;
    std::optional<ReadAheadAccounting> readAhead;
    std::optional<RunSummary> summary;
    std::vector<RunPhaseSummary> phaseSummaries;
    std::optional<RunFault> fault;
    std::optional<double> linkCeilingBytesPerSecond;
    bool budgetBreached = false;
    std::vector<ThermalTransition> thermalTrail;
    std::optional<ReproducibilityFooter> reproducibility;

    // Updates. A phase replaces the phase and, for a prefill or decode phase with a finite
    // fraction, moves the ladder: cells below round(fraction x cells) done, the next computing, the
    // rest pending. Telemetry replaces the telemetry and, from its instrumentation, the stalls and
    // cache (expert figures) and the read-ahead accounting; absent parts leave them. A payload-flow
    // sample with usable rates and a sequence above the newest entry's is appended.
    void apply(const RunPhase& phase);
    void apply(const RunTelemetry& telemetry);
    // True when the sample was appended.
    bool apply(const RunPayloadFlowSample& sample);
    // Appends and keeps the newest 120.
    void appendFlow(FlowSample sample);

    // Derived figures, computed on every read.
    std::optional<RunGenerationStage> currentGenerationStage() const;
    bool isPrefilling() const;
    std::optional<RunReplayProgress> replayProgress() const;
    std::int64_t decodeTokensCompleted() const;
    std::optional<double> decodeTokensPerSecond() const;
    std::optional<std::uint64_t> bytesPerDecodeToken() const;
    std::optional<ByteAccounting> currentTokenBytes() const;
    std::optional<double> estimatedPrefillRemainingSeconds() const;
    std::optional<RunPhaseSummary> prefillPassSummary() const;
    std::optional<RunPhaseSummary> decodePassSummary() const;
    std::vector<RunPhaseSummary> passSummaries() const;
    MetricEvidenceStatus accountingCheck() const;
    MetricEvidenceStatus readAheadCheck() const;

    bool operator==(const RunSnapshot&) const = default;
};

// The reasons the accounting checks give.
inline constexpr const char* accountingSplitMismatchReason = "model layers + experts \u2260 total bytes read";
inline constexpr const char* readAheadIdentityReason = "materialised + discarded + outstanding \u2260 staged";
inline constexpr const char* readAheadDepthReason = "accepted read-ahead depth is outside 0...1";

// The number of cells whose status is done.
std::int64_t completedLayerCount(const std::vector<LayerCell>& ladder);

// The share of staged reading the computation did not wait for: 1 - wait / read, at least 0;
// absent unless the read seconds are finite and positive and the wait finite and not negative.
std::optional<double> overlapFraction(const ReadAheadAccounting& readAhead);

// The share of the phase spent waiting for model data, at most 1; absent unless the wall seconds
// are finite and positive, compute and waiting finite and not negative, and they add up to the
// wall seconds within max(wall x 1e-6, 1e-6).
std::optional<double> clampedFraction(const StallAccounting& stalls);

}  // namespace corvane
