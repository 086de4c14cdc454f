/*
 * Builds run snapshots in fixed situations, from an idle run to a finished one, for views that
 * draw a run's instruments. seeded() fills a complete decode snapshot from one random engine, and
 * decode(), finished() and prefill() start from it and then change or strip parts. The other
 * builders set just the few fields their situation needs and leave the rest at their defaults. No
 * clock is read, so a seed gives the same snapshot on each run of a build.
 */
#include "ui/testing/InstrumentSnapshots.hpp"

#include <cmath>
#include <random>

namespace corvane {

namespace {

// A decimal gigabyte, so 12 times this is 12,000,000,000 bytes and not 12 GiB.
constexpr std::uint64_t instrumentSnapshotGB = 1'000'000'000;

// Draws one duration per named term from the shared engine, so the order of calls to this function
// affects the figures. Seconds grow with passes: a draw of 0.5 over 12 passes gives 6 s.
RunPhaseSummary instrumentSnapshotSummary(RunPassKind kind, std::int64_t passes, std::mt19937_64& random) {
    std::uniform_real_distribution<double> seconds(0.05, 0.6);
    std::vector<RunPhaseTerm> terms;
    for (const char* name : {"expertIOWait", "gpuWait", "deterministicRead", "tileDigest", "sparseAttention",
                             "routingSelect", "reclaim"}) {
        terms.push_back({name, seconds(random) * static_cast<double>(passes), std::int64_t{3}, true});
    }
    // Marked as outside the pass, so the sum below leaves it out; 12 passes give it 4.8 s.
    terms.push_back({"stagedRead", 0.4 * static_cast<double>(passes), std::nullopt, false});
    double inside = 0;
    for (const auto& term : terms) inside += term.isInsidePass ? term.seconds : 0;
    // The figure passed after passes is 15% above the terms inside the pass: if they add up to 10
    // s it is 11.5 s, which leaves 1.5 s that no term explains.
    return RunPhaseSummary(kind, std::nullopt, passes, inside * 1.15, std::move(terms));
}

}  // namespace

// All draws come from one engine in source order, so adding, removing or moving one changes the
// values after it. flowSamples matters too: the same seed with 6 and with 120 samples agrees up to
// the ladder and the first six flow rates, but the cache figure and phase summaries, drawn later,
// differ.
RunSnapshot InstrumentSnapshots::seeded(std::uint64_t seed, std::size_t flowSamples) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    RunSnapshot snapshot;
    snapshot.state = RunSnapshot::State::running();
    RunAcceptance acceptance;
    acceptance.declaredBudgetBytes = 12 * instrumentSnapshotGB;
    acceptance.artifactRoot = "/models/kimi-k3";
    snapshot.acceptance = acceptance;
    snapshot.phase = RunPhase{"decode 17", RunGenerationStage::decode, 0.4, "", std::nullopt, std::nullopt};
    RunTelemetry telemetry;
    telemetry.elapsed = 95 + 10 * unit(random);
    telemetry.generationStage = RunGenerationStage::decode;
    telemetry.tokensPerSecond = 0.5 + 2 * unit(random);
    // In each ByteAccounting here the first number is the sum of the other two: 9 = 4 + 5, 41 = 12
    // + 29 and 42 = 12.5 + 29.5 GB. Keep that when changing one.
    telemetry.prefillBytes =
        ByteAccounting{9 * instrumentSnapshotGB, 4 * instrumentSnapshotGB, 5 * instrumentSnapshotGB};
    telemetry.completedTokenBytes =
        ByteAccounting{41 * instrumentSnapshotGB, 12 * instrumentSnapshotGB, 29 * instrumentSnapshotGB};
    telemetry.bytes = ByteAccounting{42 * instrumentSnapshotGB, 12'500'000'000, 29'500'000'000};
    telemetry.bytesPerSecond = 1.2e9 + 4e8 * unit(random);
    telemetry.decodeSeconds = 64 + 4 * unit(random);
    telemetry.decodeTokensCompleted = 16;
    telemetry.byteAccountingReported = true;
    telemetry.declaredBudgetBytes = 12 * instrumentSnapshotGB;
    // Lands between 9 and 10 GB, which keeps footprint, peak (11 GB) and budget (12 GB) in rising
    // order for each seed.
    telemetry.footprintBytes = 9 * instrumentSnapshotGB + static_cast<std::uint64_t>(unit(random) * 1e9);
    telemetry.peakFootprintBytes = 11 * instrumentSnapshotGB;
    telemetry.setEntryFootprintBytes(800'000'000);
    telemetry.thermalState = ThermalStateName::fair;
    snapshot.telemetry = telemetry;
    // Seventeen tokens, one more than decodeTokensCompleted; only the first has its flag set to
    // true.
    for (std::int64_t i = 0; i < 17; ++i) {
        snapshot.tokens.push_back({i, 1000 + i, "t", 0.4 + 0.2 * unit(random), i == 0, 0.5});
    }
    snapshot.generatedText = "A seeded reply";
    snapshot.log = {"accepted", "decode"};
    // A fixed instant instead of the current time, so output that shows it doesn't change between
    // runs.
    snapshot.startedAt = SystemTime{} + std::chrono::seconds(800'000'000);
    snapshot.elapsed = telemetry.elapsed;
    for (std::int64_t i = 0; i < 61; ++i) {
        LayerCell cell;
        cell.index = i;
        // Splits the 61 cells into 24 done (0 to 23), one computing (24), three staged (25 to 27)
        // and 33 pending (28 to 60).
        cell.status = i < 24    ? LayerCell::Status::done
                      : i == 24 ? LayerCell::Status::computing
                      : i < 28  ? LayerCell::Status::staged
                                : LayerCell::Status::pending;
        cell.storedBytes = static_cast<std::int64_t>(400'000'000 + unit(random) * 2e8);
        cell.widenedBytes = cell.storedBytes * 2;
        // Only done cells get a wall time. They use two draws each and the others one, so moving
        // this boundary also shifts the later random values.
        if (i < 24) cell.wallSeconds = 0.05 + 0.2 * unit(random);
        cell.wasStaged = i % 3 != 0;
        snapshot.ladder.push_back(cell);
    }
    for (std::size_t i = 0; i < flowSamples; ++i) {
        // Swings between 0.2 and 1.0 and repeats about every 31 samples, or some 16 s at the 500
        // ms spacing. Both rates share the wave but get their own factor of 0.8 to 1.2, so they
        // rise and fall together without being proportional.
        const double wave = 0.6 + 0.4 * std::sin(static_cast<double>(i) / 5);
        snapshot.flow.push_back({i + 1, SystemTime{} + std::chrono::milliseconds(500 * static_cast<std::int64_t>(i)),
                                 wave * 6e8 * (0.8 + 0.4 * unit(random)), wave * 1.1e9 * (0.8 + 0.4 * unit(random))});
    }
    snapshot.stalls = StallAccounting{45, 15, 60, 9e8};
    snapshot.cache =
        CacheStrip{"lru", 70'000 + static_cast<std::int64_t>(unit(random) * 1000), 10'000, 8'500, 120, 384};
    ReadAheadAccounting readAhead{};
    readAhead.depth = 1;
    // Staged bytes equal the materialised plus the discarded ones: 30 = 29 + 1 GB.
    readAhead.stagedBytes = 30 * instrumentSnapshotGB;
    readAhead.peakStagedBytes = 1'200'000'000;
    readAhead.materialisedStagedBytes = 29 * instrumentSnapshotGB;
    readAhead.discardedStagedBytes = instrumentSnapshotGB;
    readAhead.prefetchWaitSeconds = 4;
    readAhead.stageReadSeconds = 20;
    snapshot.readAhead = readAhead;
    // A braced list is evaluated left to right, so the prefill summary takes its draws before the
    // decode one.
    snapshot.phaseSummaries = {instrumentSnapshotSummary(RunPassKind::prefill, 1, random),
                               instrumentSnapshotSummary(RunPassKind::decode, 12, random)};
    snapshot.linkCeilingBytesPerSecond = 3e9;
    // The last entry matches the fair state set in the telemetry above.
    snapshot.thermalTrail = {{ThermalStateName::nominal, 0, "prefill"}, {ThermalStateName::fair, 75.4, "decode 3"}};
    return snapshot;
}

RunSnapshot InstrumentSnapshots::idle() { return RunSnapshot{}; }

// Validation is under way: there is a phase to show but neither acceptance nor telemetry.
RunSnapshot InstrumentSnapshots::awaitingAcceptance() {
    RunSnapshot snapshot;
    snapshot.state = RunSnapshot::State::validating();
    snapshot.phase = RunPhase{
        "loading", RunGenerationStage::preparing, std::nullopt, "Opening the model files", std::nullopt, std::nullopt};
    return snapshot;
}

// Refused before acceptance, so the state with its error is the only thing set.
RunSnapshot InstrumentSnapshots::notAccepted() {
    RunSnapshot snapshot;
    snapshot.state = RunSnapshot::State::refused(RunError(RunError::ArtifactNotReady{"the copy is not verified"}));
    return snapshot;
}

RunSnapshot InstrumentSnapshots::prefill(std::uint64_t seed) {
    RunSnapshot snapshot = seeded(seed, 6);
    snapshot.phase =
        RunPhase{"prefill", RunGenerationStage::prefill, 0.3, "", std::nullopt, RunPromptPassProgress{2, 3}};
    // Dereferencing is valid because seeded() always fills telemetry. From here on, figures
    // belonging to decoding or to a completed pass are removed, so a view must cope with their
    // absence.
    snapshot.telemetry->generationStage = RunGenerationStage::prefill;
    snapshot.telemetry->decodeTokensCompleted = 0;
    snapshot.telemetry->completedTokenBytes.reset();
    snapshot.telemetry->prefillBytes.reset();
    snapshot.tokens.clear();
    snapshot.phaseSummaries.clear();
    snapshot.cache.reset();
    snapshot.thermalTrail.clear();
    return snapshot;
}

RunSnapshot InstrumentSnapshots::decode(std::uint64_t seed) { return seeded(seed, 120); }

// Differs from decode() with the same seed only in the run state, the generation stage and the
// ladder statuses; the other figures are equal, so the two can be compared side by side.
RunSnapshot InstrumentSnapshots::finished(std::uint64_t seed) {
    RunSnapshot snapshot = seeded(seed, 120);
    snapshot.state = RunSnapshot::State::finished();
    snapshot.telemetry->generationStage = RunGenerationStage::terminal;
    for (auto& cell : snapshot.ladder) cell.status = LayerCell::Status::done;
    return snapshot;
}

// Covers the gap between acceptance and the first telemetry: running with a known budget, but with
// no measurements.
RunSnapshot InstrumentSnapshots::acceptedWithoutTelemetry() {
    RunSnapshot snapshot;
    snapshot.state = RunSnapshot::State::running();
    RunAcceptance acceptance;
    acceptance.declaredBudgetBytes = 12 * instrumentSnapshotGB;
    snapshot.acceptance = acceptance;
    return snapshot;
}

// The numbers are stored as given, with no check that the peak covers the footprint or that either
// fits the budget, so a test can build an over-budget case. A nullopt entry means no entry
// footprint, and without terminal the stage keeps its default.
RunTelemetry InstrumentSnapshots::footprint(std::uint64_t footprint, std::uint64_t peak, std::uint64_t budget,
                                            std::optional<std::uint64_t> entry, bool terminal) {
    RunTelemetry telemetry;
    telemetry.footprintBytes = footprint;
    telemetry.peakFootprintBytes = peak;
    telemetry.declaredBudgetBytes = budget;
    telemetry.setEntryFootprintBytes(entry);
    if (terminal) telemetry.generationStage = RunGenerationStage::terminal;
    return telemetry;
}

RunRecordFile InstrumentSnapshots::record(std::string path, bool containsTokenIDs) {
    RunRecordFile file;
    file.path = std::move(path);
    file.containsTokenIDs = containsTokenIDs;
    return file;
}

}  // namespace corvane
