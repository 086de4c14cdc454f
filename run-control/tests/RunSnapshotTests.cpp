// The run snapshot's updates and derived figures as plain values, without a controller or executor.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "run-control/snapshot/RunSnapshot.hpp"

namespace corvane {
namespace {

const double snapshotInfinity = std::numeric_limits<double>::infinity();
const double snapshotNotANumber = std::numeric_limits<double>::quiet_NaN();

// Every cell starts pending, with its index equal to its position. The 10 is the stored byte count
// that CellsAfterThePhase reads back.
RunSnapshot snapshotWithLadder(std::size_t cells) {
    RunSnapshot snapshot;
    for (std::size_t index = 0; index < cells; ++index) {
        snapshot.ladder.push_back(
            LayerCell{static_cast<std::int64_t>(index), LayerCell::Status::pending, 10, 20, std::nullopt, false});
    }
    return snapshot;
}

// The ladder as one letter per cell: p(ending), s(taged), c(omputing), d(one).
std::string ladderText(const RunSnapshot& snapshot) {
    std::string text;
    for (const auto& cell : snapshot.ladder) text += rawValue(cell.status).front();
    return text;
}

RunPhase snapshotPhase(std::string name, std::optional<RunGenerationStage> stage, std::optional<double> fraction) {
    RunPhase phase;
    phase.name = std::move(name);
    phase.generationStage = stage;
    phase.fraction = fraction;
    return phase;
}

// Cell 9 is the witness: a phase that moves the ladder overwrites its s with p or d, while an
// ignored phase leaves ppppppppps.
struct LadderCase {
    std::string name;
    RunPhase phase;
    std::string ladder;  // of a 10-cell ladder whose cell 9 was staged
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the struct as raw bytes.
void PrintTo(const LadderCase& value, std::ostream* out) { *out << value.name; }

class SnapshotLadderCases : public ::testing::TestWithParam<LadderCase> {};

TEST_P(SnapshotLadderCases, CellsAfterThePhase) {
    RunSnapshot snapshot = snapshotWithLadder(10);
    snapshot.ladder[9].status = LayerCell::Status::staged;
    snapshot.apply(GetParam().phase);
    ASSERT_TRUE(snapshot.phase.has_value());
    // The phase is stored even when its fraction or name leaves the ladder as it was.
    EXPECT_EQ(snapshot.phase->name, GetParam().phase.name);
    EXPECT_EQ(ladderText(snapshot), GetParam().ladder);
    EXPECT_EQ(snapshot.ladder.size(), 10u);
    EXPECT_EQ(snapshot.ladder[3].storedBytes, 10);
}

// The done count is the fraction, clamped to 0...1, times the 10 cells and rounded; the next cell
// computes and the rest go back to pending. So 0.5 gives 5 done and cell 5 computing, 0.25 gives
// 2.5, rounded to 3, and -0.2 counts as 0. Without a prefill or decode stage the name decides:
// "decode 3" and "prefill" move the ladder, "decoding" and "sampling" do not. A fraction that is
// absent or not finite changes nothing. The case names become test names, so they must be unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Phases, SnapshotLadderCases,
    ::testing::Values(
        LadderCase{"PrefillHalfWay", snapshotPhase("x", RunGenerationStage::prefill, 0.5), "dddddcpppp"},
        LadderCase{"WholeFractionLeavesNoneComputing", snapshotPhase("x", RunGenerationStage::decode, 1.0),
                   "dddddddddd"},
        LadderCase{"FractionAboveOneIsClamped", snapshotPhase("x", RunGenerationStage::decode, 7.3), "dddddddddd"},
        LadderCase{"NegativeFractionComputesTheFirstCell", snapshotPhase("x", RunGenerationStage::prefill, -0.2),
                   "cppppppppp"},
        LadderCase{"HalfCellRoundsAwayFromZero", snapshotPhase("x", RunGenerationStage::prefill, 0.25), "dddcpppppp"},
        LadderCase{"DecodeNameWithoutStageMoves", snapshotPhase("decode 3", std::nullopt, 0.1), "dcpppppppp"},
        LadderCase{"PrefillNameWithPreparingStageMoves", snapshotPhase("prefill", RunGenerationStage::preparing, 0.1),
                   "dcpppppppp"},
        LadderCase{"DecodingWithoutStageStays", snapshotPhase("decoding", std::nullopt, 0.5), "ppppppppps"},
        LadderCase{"SamplingWithoutStageStays", snapshotPhase("sampling", std::nullopt, 0.5), "ppppppppps"},
        LadderCase{"NoFractionStays", snapshotPhase("x", RunGenerationStage::prefill, std::nullopt), "ppppppppps"},
        LadderCase{"InfiniteFractionStays", snapshotPhase("x", RunGenerationStage::prefill, snapshotInfinity),
                   "ppppppppps"},
        LadderCase{"NotANumberStays", snapshotPhase("x", RunGenerationStage::prefill, snapshotNotANumber),
                   "ppppppppps"}),
    [](const ::testing::TestParamInfo<LadderCase>& info) { return info.param.name; });

// With no cells there is nothing to mark as done or computing, so the update must not index into
// the ladder, yet it still records the phase.
TEST(SnapshotLadder, AnEmptyLadderStaysEmpty) {
    RunSnapshot snapshot;
    snapshot.apply(snapshotPhase("x", RunGenerationStage::prefill, 0.5));
    EXPECT_TRUE(snapshot.ladder.empty());
    EXPECT_TRUE(snapshot.phase.has_value());
}

RunTelemetry snapshotTelemetry() {
    RunTelemetry telemetry;
    telemetry.elapsed = 8;
    telemetry.declaredBudgetBytes = 1000;
    return telemetry;
}

// New telemetry replaces the old one whole, but stalls, cache and read-ahead are refreshed only by
// the parts that arrive with it. The second update carries no instrumentation, so these three keep
// their first values.
TEST(SnapshotTelemetry, ExpertAndReadAheadFiguresFillTheirFieldsAndAbsentPartsLeaveThem) {
    RunSnapshot snapshot;
    RunTelemetry telemetry = snapshotTelemetry();
    RunExpertTelemetry expert;
    // Waiting 3 seconds in a phase of 2 would leave -1 second of compute, which is held at 0. The
    // rate divides by the waiting time alone: 600 bytes over 3 seconds is 200.
    expert.phaseSeconds = 2;
    expert.ioWaitSeconds = 3;
    expert.bytesRead = 600;
    expert.cachePolicy = "lru";
    expert.cacheHits = 7;
    expert.cacheMisses = -1;
    expert.pinnedExpertCount = 4;
    RunReadAheadTelemetry readAhead;
    readAhead.depth = 1;
    readAhead.stagedBytes = 9;
    readAhead.nonFreeSlots = 0;
    telemetry.instrumentation = RunInstrumentationTelemetry{expert, readAhead, std::nullopt};
    snapshot.apply(telemetry);
    ASSERT_TRUE(snapshot.stalls.has_value());
    EXPECT_EQ(snapshot.stalls->computeSeconds, 0);
    EXPECT_EQ(snapshot.stalls->computeWaitedOnIOSeconds, 3);
    EXPECT_EQ(snapshot.stalls->achievedBytesPerSecond, 200);
    EXPECT_EQ(snapshot.cache, (CacheStrip{"lru", 7, -1, 0, 0, 4}));
    EXPECT_EQ(snapshot.readAhead, readAhead);

    RunTelemetry plain = snapshotTelemetry();
    plain.elapsed = 9;
    snapshot.apply(plain);
    EXPECT_EQ(snapshot.telemetry, plain);
    EXPECT_TRUE(snapshot.stalls.has_value());
    EXPECT_TRUE(snapshot.cache.has_value());
    EXPECT_EQ(snapshot.readAhead, readAhead);
}

// Over half a second, 100 bytes make a rate of 200 per second and 300 bytes make 600.
RunPayloadFlowSample snapshotFlowSample(std::uint64_t sequence) {
    RunPayloadFlowSample sample;
    sample.sequence = sequence;
    sample.intervalSeconds = 0.5;
    sample.deterministicBytes = 100;
    sample.expertBytes = 300;
    return sample;
}

// The history is a window that drops its oldest entries: 130 samples push out sequences 1 to 10. A
// full window still accepts, so every call returns true.
TEST(SnapshotFlow, TheNewest120OfRisingSequencesRemain) {
    RunSnapshot snapshot;
    for (std::uint64_t sequence = 1; sequence <= 130; ++sequence)
        EXPECT_TRUE(snapshot.apply(snapshotFlowSample(sequence)));
    ASSERT_EQ(snapshot.flow.size(), 120u);
    EXPECT_EQ(snapshot.flow.front().sequence, 11u);
    EXPECT_EQ(snapshot.flow.back().sequence, 130u);
    EXPECT_EQ(snapshot.flow.back().deterministicBytesPerSecond, 200);
    EXPECT_EQ(snapshot.flow.back().expertBytesPerSecond, 600);
}

TEST(SnapshotFlow, StaleOverflowingAndIntervalFreeSamplesAreDropped) {
    struct Case {
        const char* name;
        RunPayloadFlowSample sample;
    };
    RunPayloadFlowSample repeated = snapshotFlowSample(5);
    RunPayloadFlowSample older = snapshotFlowSample(4);
    // Sequence 6 follows the stored 5, so order cannot explain why this and the later samples are
    // refused; only the spoiled field can.
    RunPayloadFlowSample overflowed = snapshotFlowSample(6);
    overflowed.didOverflow = true;
    RunPayloadFlowSample noInterval = snapshotFlowSample(6);
    noInterval.intervalSeconds = 0;
    RunPayloadFlowSample infiniteInterval = snapshotFlowSample(6);
    infiniteInterval.intervalSeconds = snapshotInfinity;
    RunPayloadFlowSample sumOverflows = snapshotFlowSample(6);
    // Adding the 300 expert bytes goes past the largest 64-bit count, so the sample has no total
    // that can be represented.
    sumOverflows.deterministicBytes = std::numeric_limits<std::uint64_t>::max();
    for (const Case& c : {Case{"repeated sequence", repeated}, Case{"older sequence", older},
                          Case{"meter overflow", overflowed}, Case{"zero interval", noInterval},
                          Case{"infinite interval", infiniteInterval}, Case{"byte sum overflows", sumOverflows}}) {
        RunSnapshot snapshot;
        ASSERT_TRUE(snapshot.apply(snapshotFlowSample(5)));
        EXPECT_FALSE(snapshot.apply(c.sample)) << c.name;
        EXPECT_EQ(snapshot.flow.size(), 1u) << c.name;
    }
}

// An entry without a sequence gives nothing to compare with, so even sequence 0 goes in after it,
// though 0 would be stale after any numbered sample.
TEST(SnapshotFlow, AnEntryWithoutSequenceNeverBlocks) {
    RunSnapshot snapshot;
    snapshot.appendFlow(FlowSample{std::nullopt, SystemTime{}, 1, 1});
    EXPECT_TRUE(snapshot.apply(snapshotFlowSample(0)));
    EXPECT_EQ(snapshot.flow.size(), 2u);
}

// Before any update a count is 0, a figure that needs data is absent, and a check says not
// reported, which keeps missing evidence apart from a passed check.
TEST(SnapshotDerived, TheEmptySnapshotAnswersAbsentOrZero) {
    const RunSnapshot empty;
    EXPECT_EQ(empty, RunSnapshot{});
    EXPECT_EQ(empty.decodeTokensCompleted(), 0);
    EXPECT_FALSE(empty.decodeTokensPerSecond());
    EXPECT_FALSE(empty.bytesPerDecodeToken());
    EXPECT_FALSE(empty.currentTokenBytes());
    EXPECT_FALSE(empty.estimatedPrefillRemainingSeconds());
    EXPECT_FALSE(empty.isPrefilling());
    EXPECT_TRUE(empty.passSummaries().empty());
    EXPECT_EQ(empty.accountingCheck(), MetricEvidenceStatus::notReported());
    EXPECT_EQ(empty.readAheadCheck(), MetricEvidenceStatus::notReported());
}

// The stages of phase and telemetry disagree on purpose. Only the state changes between the two
// halves, so the switch from prefill to decode comes from the run having ended.
TEST(SnapshotDerived, ALivePhaseStageWinsAndAnEndedRunsTelemetryStageWins) {
    RunSnapshot snapshot;
    snapshot.state = RunSnapshot::State::running();
    RunPhase phase = snapshotPhase("prefill", RunGenerationStage::prefill, std::nullopt);
    phase.replay = RunReplayProgress{40, 100};
    snapshot.phase = phase;
    RunTelemetry telemetry = snapshotTelemetry();
    telemetry.generationStage = RunGenerationStage::decode;
    snapshot.telemetry = telemetry;
    EXPECT_EQ(snapshot.currentGenerationStage(), RunGenerationStage::prefill);
    EXPECT_TRUE(snapshot.isPrefilling());
    EXPECT_EQ(snapshot.replayProgress(), (RunReplayProgress{40, 100}));
    snapshot.state = RunSnapshot::State::finished();
    EXPECT_EQ(snapshot.currentGenerationStage(), RunGenerationStage::decode);
    EXPECT_FALSE(snapshot.isPrefilling());
    // The phase still holds 40 of 100, but progress is no longer given out once the run has
    // finished.
    EXPECT_FALSE(snapshot.replayProgress());
}

// With neither a phase stage nor telemetry to go by, the name is the last resort, and a run that
// is still validating can already count as prefilling.
TEST(SnapshotDerived, PrefillingWithoutAnyStageFollowsThePhaseName) {
    RunSnapshot snapshot;
    snapshot.state = RunSnapshot::State::validating();
    snapshot.phase = snapshotPhase("prefill", std::nullopt, std::nullopt);
    EXPECT_TRUE(snapshot.isPrefilling());
    snapshot.phase = snapshotPhase("decode 1", std::nullopt, std::nullopt);
    EXPECT_FALSE(snapshot.isPrefilling());
}

TokenEvent snapshotToken(std::int64_t index, double seconds, bool prefill = false) {
    TokenEvent token;
    token.index = index;
    token.tokenID = 100 + index;
    token.secondsSincePreviousToken = seconds;
    token.isPrefillToken = prefill;
    return token;
}

// The count comes from the telemetry when that is zero or more, else from the tokens not flagged
// as prefill. The three tokens give 2, a reported -3 changes nothing, and a reported 9 wins
// although fewer tokens are stored.
TEST(SnapshotDerived, DecodeTokensCompletedPrefersTheTelemetrysNonNegativeCount) {
    RunSnapshot snapshot;
    snapshot.tokens = {snapshotToken(0, 1, true), snapshotToken(1, 1), snapshotToken(2, 1)};
    EXPECT_EQ(snapshot.decodeTokensCompleted(), 2);
    RunTelemetry telemetry = snapshotTelemetry();
    telemetry.decodeTokensCompleted = -3;
    snapshot.telemetry = telemetry;
    EXPECT_EQ(snapshot.decodeTokensCompleted(), 2);
    telemetry.decodeTokensCompleted = 9;
    snapshot.telemetry = telemetry;
    EXPECT_EQ(snapshot.decodeTokensCompleted(), 9);
}

// A usable reported rate such as 7.5 is returned as it stands, while -1 and NaN send the method to
// the token intervals, where the prefill token's 9 seconds do not count either.
TEST(SnapshotDerived, DecodeRateLeavesUnusableIntervalsOutOfCountAndSeconds) {
    RunSnapshot snapshot;
    RunTelemetry telemetry = snapshotTelemetry();
    telemetry.tokensPerSecond = -1;
    snapshot.telemetry = telemetry;
    snapshot.tokens = {snapshotToken(0, 0.5),
                       snapshotToken(1, 0.5),
                       snapshotToken(2, snapshotInfinity),
                       snapshotToken(3, -2),
                       snapshotToken(4, snapshotNotANumber),
                       snapshotToken(5, 9, true)};
    // Two usable intervals over one second: 2 tokens per second, not 5 over one second.
    EXPECT_EQ(snapshot.decodeTokensPerSecond(), 2.0);
    telemetry.tokensPerSecond = 7.5;
    snapshot.telemetry = telemetry;
    EXPECT_EQ(snapshot.decodeTokensPerSecond(), 7.5);
    telemetry.tokensPerSecond = snapshotNotANumber;
    snapshot.telemetry = telemetry;
    // Both intervals are finite but add up to 0 seconds, so there is no rate; dividing would give
    // infinity.
    snapshot.tokens = {snapshotToken(0, 0), snapshotToken(1, 0)};
    EXPECT_FALSE(snapshot.decodeTokensPerSecond());
}

// A reported figure comes first, else the completed bytes less the prefill bytes are shared among
// the decode tokens: (1700 - 1000) / 3 is 233, with the remainder dropped.
TEST(SnapshotDerived, BytesPerDecodeTokenFallsBackToTheDecodeBytesAndRespectsAccountingOff) {
    RunSnapshot snapshot;
    snapshot.tokens = {snapshotToken(0, 1), snapshotToken(1, 1), snapshotToken(2, 1)};
    RunTelemetry telemetry = snapshotTelemetry();
    telemetry.prefillBytes = ByteAccounting{1000, std::nullopt, std::nullopt};
    telemetry.completedTokenBytes = ByteAccounting{1700, std::nullopt, std::nullopt};
    snapshot.telemetry = telemetry;
    EXPECT_EQ(snapshot.bytesPerDecodeToken(), 233u);
    telemetry.bytesPerToken = 50;
    snapshot.telemetry = telemetry;
    EXPECT_EQ(snapshot.bytesPerDecodeToken(), 50u);
    // Turning accounting off hides even the reported 50, not just the derived figure.
    telemetry.byteAccountingReported = false;
    snapshot.telemetry = telemetry;
    EXPECT_FALSE(snapshot.bytesPerDecodeToken());
    telemetry.byteAccountingReported = true;
    telemetry.bytesPerToken.reset();
    // The 900 completed bytes are fewer than the 1000 of prefill. The counts are unsigned, so
    // subtracting would wrap to a huge number; the figure is absent instead.
    telemetry.completedTokenBytes = ByteAccounting{900, std::nullopt, std::nullopt};
    snapshot.telemetry = telemetry;
    EXPECT_FALSE(snapshot.bytesPerDecodeToken());
    // Without a decode token the reported 50 is not given out either.
    snapshot.tokens.clear();
    telemetry.bytesPerToken = 50;
    snapshot.telemetry = telemetry;
    EXPECT_FALSE(snapshot.bytesPerDecodeToken());
}

// The token in progress has the bytes read so far less those of completed tokens: 500 - 300 leaves
// 200. Until a first token is stored, the whole 500 belongs to it.
TEST(SnapshotDerived, CurrentTokenBytesOnlyWhileLive) {
    RunSnapshot snapshot;
    snapshot.state = RunSnapshot::State::running();
    RunTelemetry telemetry = snapshotTelemetry();
    telemetry.bytes = ByteAccounting{500, std::nullopt, std::nullopt};
    snapshot.telemetry = telemetry;
    EXPECT_EQ(snapshot.currentTokenBytes(), telemetry.bytes);
    // One token is finished but its bytes are not reported, so the current token's share of the
    // 500 cannot be told.
    snapshot.tokens = {snapshotToken(0, 1)};
    EXPECT_FALSE(snapshot.currentTokenBytes());
    telemetry.completedTokenBytes = ByteAccounting{300, std::nullopt, std::nullopt};
    snapshot.telemetry = telemetry;
    EXPECT_EQ(snapshot.currentTokenBytes(), (ByteAccounting{200, std::nullopt, std::nullopt}));
    // More bytes completed than read is a contradiction, answered with no figure and not with a
    // wrapped difference.
    telemetry.completedTokenBytes = ByteAccounting{800, std::nullopt, std::nullopt};
    snapshot.telemetry = telemetry;
    EXPECT_FALSE(snapshot.currentTokenBytes());
    telemetry.completedTokenBytes = ByteAccounting{300, std::nullopt, std::nullopt};
    snapshot.telemetry = telemetry;
    snapshot.state = RunSnapshot::State::finished();
    EXPECT_FALSE(snapshot.currentTokenBytes());
}

// Marks the leading cells by hand and leaves the phase without a fraction, so the estimate has to
// come from the cells. The argument must not exceed 10, as the index is not checked.
RunSnapshot prefillingSnapshot(std::int64_t done) {
    RunSnapshot snapshot = snapshotWithLadder(10);
    snapshot.state = RunSnapshot::State::running();
    for (std::int64_t index = 0; index < done; ++index) {
        snapshot.ladder[static_cast<std::size_t>(index)].status = LayerCell::Status::done;
    }
    snapshot.phase = snapshotPhase("prefill", RunGenerationStage::prefill, std::nullopt);
    snapshot.telemetry = snapshotTelemetry();
    return snapshot;
}

// Time left is the elapsed time per done cell times the cells still open: 8 / 4 * 6 is 12 seconds.
// One done cell is too few to go by, and ten leave nothing to estimate.
TEST(SnapshotDerived, PrefillTimeLeftNeedsASinglePassAndTwoDoneCells) {
    EXPECT_EQ(prefillingSnapshot(4).estimatedPrefillRemainingSeconds(), 12.0);
    EXPECT_FALSE(prefillingSnapshot(1).estimatedPrefillRemainingSeconds());
    EXPECT_FALSE(prefillingSnapshot(10).estimatedPrefillRemainingSeconds());
    // A prompt in 2 passes gets no estimate, even with the four done cells that gave 12 above, and
    // neither does a replay.
    RunSnapshot twoPasses = prefillingSnapshot(4);
    twoPasses.phase->promptPass = RunPromptPassProgress{1, 2};
    EXPECT_FALSE(twoPasses.estimatedPrefillRemainingSeconds());
    RunSnapshot replaying = prefillingSnapshot(4);
    replaying.phase->replay = RunReplayProgress{1, 5};
    EXPECT_FALSE(replaying.estimatedPrefillRemainingSeconds());
    RunSnapshot noElapsed = prefillingSnapshot(4);
    // Zero elapsed time would claim that the six open cells take no time at all, so there is no
    // estimate.
    noElapsed.telemetry->elapsed = 0;
    EXPECT_FALSE(noElapsed.estimatedPrefillRemainingSeconds());
}

// One pass with a single term as long as the pass. The shared term name lets the terms of several
// passes merge into one.
RunPhaseSummary snapshotPass(RunPassKind kind, double seconds) {
    return RunPhaseSummary(kind, std::nullopt, 1, seconds, {RunPhaseTerm{"layerTotal", seconds, std::nullopt, true}});
}

// The first prefill is taken alone, so its time is 4 seconds and not 13, while the decodes add up
// to 3 passes and 3 seconds. The sum has no pass index because it stands for no single pass.
TEST(SnapshotDerived, PassSummariesTakeTheFirstPrefillAndAggregateEveryDecode) {
    RunSnapshot snapshot;
    // The decodes stand first here, so the prefill-first order of passSummaries cannot simply be
    // taken over from this list.
    snapshot.phaseSummaries = {snapshotPass(RunPassKind::decode, 1), snapshotPass(RunPassKind::decode, 1),
                               snapshotPass(RunPassKind::decode, 1), snapshotPass(RunPassKind::prefill, 4),
                               snapshotPass(RunPassKind::prefill, 9)};
    const auto decode = snapshot.decodePassSummary();
    ASSERT_TRUE(decode.has_value());
    EXPECT_EQ(decode->passCount, 3);
    EXPECT_EQ(decode->passSeconds, 3);
    EXPECT_FALSE(decode->passIndex.has_value());
    ASSERT_EQ(decode->terms.size(), 1u);
    EXPECT_EQ(snapshot.prefillPassSummary()->passSeconds, 4);
    const auto both = snapshot.passSummaries();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].passKind, RunPassKind::prefill);
    EXPECT_EQ(both[1].passKind, RunPassKind::decode);
}

// Staged bytes are fixed at 100 and two of the parts at 20 and 10, so 70 is the one materialised
// figure that adds up.
RunReadAheadTelemetry snapshotReadAhead(std::uint64_t materialised, std::optional<std::int64_t> nonFree) {
    RunReadAheadTelemetry readAhead;
    readAhead.stagedBytes = 100;
    readAhead.materialisedStagedBytes = materialised;
    readAhead.discardedStagedBytes = 20;
    readAhead.outstandingStagedBytes = 10;
    readAhead.nonFreeSlots = nonFree;
    return readAhead;
}

// Valid takes both a sum that equals the staged bytes and a census of zero held slots. The right
// sum without a census is only half the evidence, hence not reported. With 71 the parts make 101
// against 100, and a sum beyond 64 bits fails with the same message.
TEST(SnapshotChecks, ReadAheadIdentityAndSlotCensus) {
    struct Case {
        const char* name;
        RunReadAheadTelemetry readAhead;
        MetricEvidenceStatus expected;
    };
    RunReadAheadTelemetry overflowing = snapshotReadAhead(std::numeric_limits<std::uint64_t>::max(), 0);
    for (const Case& c : {
             Case{"adds up, no census", snapshotReadAhead(70, std::nullopt), MetricEvidenceStatus::notReported()},
             Case{"adds up, every slot free", snapshotReadAhead(70, 0), MetricEvidenceStatus::valid()},
             Case{"three slots held", snapshotReadAhead(70, 3),
                  MetricEvidenceStatus::failed("final slot census has 3 slots that are not free")},
             Case{"does not add up", snapshotReadAhead(71, 0),
                  MetricEvidenceStatus::failed("materialised + discarded + outstanding \u2260 staged")},
             Case{"sum overflows", overflowing,
                  MetricEvidenceStatus::failed("materialised + discarded + outstanding \u2260 staged")},
         }) {
        RunSnapshot snapshot;
        snapshot.readAhead = c.readAhead;
        EXPECT_EQ(snapshot.readAheadCheck(), c.expected) << c.name;
    }
}

RunAcceptance snapshotAcceptance(std::optional<std::int64_t> depth) {
    RunAcceptance acceptance;
    acceptance.effectiveKnobs.deterministicReadAheadLayers = depth;
    return acceptance;
}

// Valid needs a byte split that adds up, in the total as well as in the completed bytes, and an
// acceptance with a depth of 0 or 1. A missing split or acceptance is not a failure but leaves the
// check not reported.
TEST(SnapshotChecks, AccountingSplitAcceptanceAndDepth) {
    RunTelemetry consistent = snapshotTelemetry();
    consistent.bytes = ByteAccounting{100, 60, 40};
    consistent.completedTokenBytes = ByteAccounting{90, 50, 40};
    RunTelemetry brokenTotal = consistent;
    brokenTotal.bytes = ByteAccounting{100, 60, 41};
    RunTelemetry brokenCompleted = consistent;
    // The total still splits correctly as 60 + 40, so this failure can only come from the
    // completed bytes.
    brokenCompleted.completedTokenBytes = ByteAccounting{90, std::numeric_limits<std::uint64_t>::max(), 40};
    // Copied from the broken telemetry on purpose: with accounting off, 60 + 41 against 100 is not
    // held against the run.
    RunTelemetry off = brokenTotal;
    off.byteAccountingReported = false;
    RunTelemetry noSplit = snapshotTelemetry();
    const auto mismatch = MetricEvidenceStatus::failed("model layers + experts \u2260 total bytes read");
    const auto depth = MetricEvidenceStatus::failed("accepted read-ahead depth is outside 0...1");
    struct Case {
        const char* name;
        RunTelemetry telemetry;
        std::optional<RunAcceptance> acceptance;
        std::optional<RunReadAheadTelemetry> readAhead;
        MetricEvidenceStatus expected;
    };
    for (const Case& c : {
             Case{"consistent, accepted", consistent, snapshotAcceptance(1), std::nullopt,
                  MetricEvidenceStatus::valid()},
             Case{"consistent, not accepted", consistent, std::nullopt, std::nullopt,
                  MetricEvidenceStatus::notReported()},
             Case{"no split", noSplit, snapshotAcceptance(0), std::nullopt, MetricEvidenceStatus::notReported()},
             Case{"total split broken", brokenTotal, snapshotAcceptance(1), std::nullopt, mismatch},
             Case{"completed split overflows", brokenCompleted, snapshotAcceptance(1), std::nullopt, mismatch},
             Case{"accounting off", off, snapshotAcceptance(1), std::nullopt, MetricEvidenceStatus::notReported()},
             Case{"depth 2", consistent, snapshotAcceptance(2), std::nullopt, depth},
             Case{"depth -1", consistent, snapshotAcceptance(-1), std::nullopt, depth},
             Case{"read-ahead failure wins over depth", consistent, snapshotAcceptance(2), snapshotReadAhead(71, 0),
                  MetricEvidenceStatus::failed("materialised + discarded + outstanding \u2260 staged")},
         }) {
        RunSnapshot snapshot;
        snapshot.telemetry = c.telemetry;
        snapshot.acceptance = c.acceptance;
        // An absent read-ahead does not stand in the way of valid, but a failed one is passed on
        // and hides a bad depth.
        snapshot.readAhead = c.readAhead;
        EXPECT_EQ(snapshot.accountingCheck(), c.expected) << c.name;
    }
}

// Overlap is 1 less the wait over the read time: 1 second of 4 gives 0.75. A wait of 9 would give
// -1.25 and is held at 0, whereas a negative wait or a zero read time gives no share at all.
TEST(SnapshotFractions, OverlapAndStallShares) {
    RunReadAheadTelemetry readAhead;
    readAhead.stageReadSeconds = 4;
    readAhead.prefetchWaitSeconds = 1;
    EXPECT_EQ(overlapFraction(readAhead), 0.75);
    readAhead.prefetchWaitSeconds = 9;
    EXPECT_EQ(overlapFraction(readAhead), 0.0);
    readAhead.prefetchWaitSeconds = -1;
    EXPECT_FALSE(overlapFraction(readAhead));
    readAhead.prefetchWaitSeconds = 1;
    readAhead.stageReadSeconds = 0;
    EXPECT_FALSE(overlapFraction(readAhead));

    // The share is the second figure over the third, here 1 / 4. The third has to match the first
    // two added up: 3 + 1 against 5 gives nothing, and neither does a zero or a NaN.
    EXPECT_EQ(clampedFraction(StallAccounting{3, 1, 4, 0}), 0.25);
    EXPECT_FALSE(clampedFraction(StallAccounting{3, 1, 5, 0}));
    EXPECT_FALSE(clampedFraction(StallAccounting{3, 1, 0, 0}));
    EXPECT_FALSE(clampedFraction(StallAccounting{snapshotNotANumber, 1, 4, 0}));
    EXPECT_EQ(clampedFraction(StallAccounting{0, 4, 4, 0}), 1.0);
}

// Equality looks past the kind of state into its payload, so two refusals with different texts
// differ.
TEST(SnapshotEquality, StatesCompareWithTheirPayloads) {
    EXPECT_EQ(RunSnapshot::State::refused(RunError(RunError::Underlying{"a"})),
              RunSnapshot::State::refused(RunError(RunError::Underlying{"a"})));
    EXPECT_NE(RunSnapshot::State::refused(RunError(RunError::Underlying{"a"})),
              RunSnapshot::State::refused(RunError(RunError::Underlying{"b"})));
    EXPECT_NE(RunSnapshot::State::finished(), RunSnapshot::State::cancelled());
    RunSnapshot withNaN;
    // NaN is unequal to itself, so one such field makes the whole snapshot unequal to itself. Code
    // that compares snapshots to notice a change would see one every time.
    withNaN.elapsed = snapshotNotANumber;
    EXPECT_NE(withNaN, withNaN);
}

}  // namespace
}  // namespace corvane
