/*
 * Pins the values and wording the download code derives from raw progress and errors: status
 * lines, verification texts, snapshots made from a plan, state equality, and the interruption
 * reason drawn from an error. Inputs are small literals, so each expected value can be worked out
 * by hand. Most of the checks sit at edges such as negative counts, totals passed, NaN, negative
 * zero and sums beyond 64 bits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/downloads/DownloadState.hpp"
#include "downloads/testing/DownloadTestSupport.hpp"

namespace corvane {
namespace {

// File order matters as much as size: with one file done, the tests expect the second entry to be
// the current one. The sizes add up to 310 bytes.
DownloadPlan downloadStateThreeFilePlan() {
    return testDownloadPlan({{"a/one.bin", 100}, {"a/two.bin", 200}, {"c.json", 10}});
}

TEST(DownloadStateTexts, StatusLinesOfEveryCase) {
    // One default snapshot serves each state that carries one, because no expected line shows any
    // progress figure.
    const ProgressSnapshot snapshot;
    const struct {
        const char* name;
        DownloadState state;
        std::string expected;
    } cases[] = {
        {"active", {DownloadState::Active{snapshot}}, "downloading"},
        {"paused", {DownloadState::Paused{snapshot}}, "paused"},
        {"interrupted by the network",
         {DownloadState::Interrupted{snapshot, {InterruptionReason::Network{}}}},
         "interrupted \u2014 The network went away."},
        {"interrupted by a lost volume",
         {DownloadState::Interrupted{snapshot, {InterruptionReason::VolumeDisappeared{"Models"}}}},
         "interrupted \u2014 Models disconnected."},
        {"interrupted for room",
         {DownloadState::Interrupted{snapshot, {InterruptionReason::SpaceExhausted{0}}}},
         "interrupted \u2014 The volume ran out of room \u2014 short by 0 MB."},
        {"interrupted by heat",
         {DownloadState::Interrupted{snapshot, {InterruptionReason::Thermal{}}}},
         "interrupted \u2014 The device is too hot to keep transferring."},
        {"verifying", {DownloadState::Verifying{{VerificationPhase::FileDigests{}}, snapshot}}, "verifying"},
        {"cancelled", {DownloadState::Cancelled{snapshot}}, "cancelled"},
        {"ready", {DownloadState::Ready{10, 2}}, "ready"},
        {"incomplete, count without grouping",
         {DownloadState::Incomplete{1234, 5}},
         "incomplete \u2014 1234 files missing"},
        {"failed",
         DownloadState::failedUnavailable(
             "the saved transfer had already failed; continue with the files kept on disk"),
         "failed \u2014 environment unavailable: the saved transfer had already failed; continue with the files kept "
         "on disk"},
        {"not started", {DownloadState::NotStarted{}}, "not downloaded"},
        {"resolving", {DownloadState::ResolvingIndex{}}, "resolving the index"},
        {"awaiting destination", {DownloadState::AwaitingDestination{}}, "waiting for a destination"},
    };
    // The row's name is streamed into the failure message, since the line number is the same for
    // the whole table.
    for (const auto& c : cases) EXPECT_EQ(c.state.statusLine(), c.expected) << c.name;
}

TEST(DownloadStateTexts, VerifyingTextsGroupCountsAndNeverCountPastTheTotal) {
    const VerificationPhase digests{VerificationPhase::FileDigests{}};
    EXPECT_EQ(DownloadState::verifyingText(digests),
              "Checking file digests against the exact repository version\u2026");
    // This phase carries no counts, so there is no "file N of M" to show and the result is empty.
    EXPECT_EQ(DownloadState::verifyingFileText(digests), std::nullopt);
    const VerificationPhase many{VerificationPhase::Checking{1234, 2000, 0, 0}};
    EXPECT_EQ(DownloadState::verifyingText(many), "Checked 1,234 of 2,000 files against the published digests");
    // The text names the file being worked on, one past those checked: 1234 checked gives file
    // 1,235.
    EXPECT_EQ(DownloadState::verifyingFileText(many), "file 1,235 of 2,000");
    // With all 5 checked, one past would read "file 6 of 5", so the number stops at the total. By
    // the same cap an empty total gives 0 of 0.
    EXPECT_EQ(DownloadState::verifyingFileText({VerificationPhase::Checking{5, 5, 0, 0}}), "file 5 of 5");
    EXPECT_EQ(DownloadState::verifyingFileText({VerificationPhase::Checking{0, 0, 0, 0}}), "file 0 of 0");
}

TEST(ProgressSnapshotMaking, PlanOnlyAndCountedAgainstThePlan) {
    const DownloadPlan empty = testDownloadPlan({});
    const ProgressSnapshot nothing = ProgressSnapshot::make(std::nullopt, empty);
    EXPECT_EQ(nothing.filesTotal, 0);
    EXPECT_EQ(nothing.currentFilePath, std::nullopt);
    // Nothing planned and nothing received counts as complete. FractionEdges covers the same zero
    // total with a byte in flight, which gives 0.0.
    EXPECT_EQ(nothing.fraction(), 1.0);

    const DownloadPlan plan = downloadStateThreeFilePlan();
    DownloadProgress progress;
    progress.planTotalBytes = 310;
    progress.filesVerified = 1;
    // A negative count adds nothing: files done stays at 1 instead of dropping to -3, so the
    // current file is the plan's second entry.
    progress.filesFetchedUnverified = -4;
    progress.inFlightBytes = 7;
    // Disagrees with the plan on purpose; the snapshot must take its total of 3 from the plan.
    progress.filesTotal = 99;
    ProgressSnapshot one = ProgressSnapshot::make(progress, plan);
    EXPECT_EQ(one.filesTotal, 3);
    EXPECT_EQ(one.filesDone, 1);
    EXPECT_EQ(one.currentFilePath, "a/two.bin");
    EXPECT_EQ(one.currentFileBytes, 200u);
    EXPECT_EQ(one.currentFileOffset, 7u);

    // Together 20 files are claimed for a plan of 3. The done count is capped at 3, and the
    // current path stays on the last file rather than indexing past the end.
    progress.filesVerified = 10;
    progress.filesFetchedUnverified = 10;
    const ProgressSnapshot past = ProgressSnapshot::make(progress, plan);
    EXPECT_EQ(past.filesDone, 3);
    EXPECT_EQ(past.currentFilePath, "c.json");
}

TEST(ProgressSnapshotMaking, UnusableRatesAndTimesAreDroppedNegativeZeroKept) {
    const DownloadPlan plan = downloadStateThreeFilePlan();
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const double bad : {inf, nan, -1.0}) {
        DownloadProgress progress;
        progress.smoothedBytesPerSecond = bad;
        progress.estimatedTimeRemaining = bad;
        const ProgressSnapshot snapshot = ProgressSnapshot::make(progress, plan);
        EXPECT_EQ(snapshot.bytesPerSecond, 0.0) << bad;
        EXPECT_EQ(snapshot.estimatedTimeRemaining, std::nullopt) << bad;
    }
    DownloadProgress zero;
    // Negative zero is not less than zero, so it passes as a usable value. The checks read the
    // sign bit because -0.0 == 0.0 would hide a lost sign.
    zero.smoothedBytesPerSecond = -0.0;
    zero.estimatedTimeRemaining = -0.0;
    const ProgressSnapshot snapshot = ProgressSnapshot::make(zero, plan);
    EXPECT_TRUE(std::signbit(snapshot.bytesPerSecond));
    // Must be fatal on failure, as the next line dereferences the optional.
    ASSERT_TRUE(snapshot.estimatedTimeRemaining);
    EXPECT_TRUE(std::signbit(*snapshot.estimatedTimeRemaining));
}

TEST(ProgressSnapshotMaking, FractionEdges) {
    // One snapshot is changed step by step, and the single byte in flight stays in every sum
    // below.
    ProgressSnapshot snapshot;
    snapshot.inFlightBytes = 1;
    EXPECT_EQ(snapshot.fraction(), 0.0);  // nothing planned, something arrived
    snapshot.totalBytes = 10;
    // 21 bytes of 10 is capped at 1.0.
    snapshot.verifiedBytes = 20;
    EXPECT_EQ(snapshot.fraction(), 1.0);
    snapshot.verifiedBytes = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(snapshot.fraction(), 0.0);  // the sum overflows
    // 4 verified plus 1 in flight is 5 of 10.
    snapshot.verifiedBytes = 4;
    EXPECT_DOUBLE_EQ(snapshot.fraction(), 0.5);
}

TEST(DownloadStateEquality, RatesCountAndNaNNeverEquals) {
    ProgressSnapshot first;
    ProgressSnapshot second;
    second.bytesPerSecond = 1;
    EXPECT_NE(DownloadState{DownloadState::Active{first}}, DownloadState{DownloadState::Active{second}});
    EXPECT_EQ(DownloadState{DownloadState::Active{first}}, DownloadState{DownloadState::Active{first}});
    first.bytesPerSecond = std::numeric_limits<double>::quiet_NaN();
    // Both sides copy the same snapshot, so equality must compare the rate as a floating-point
    // value; a bytewise comparison would call them equal.
    EXPECT_NE(DownloadState{DownloadState::Active{first}}, DownloadState{DownloadState::Active{first}});
}

TEST(InterruptionReasonFromError, DeficitIgnoresHeadroomAndNegativeAvailability) {
    const auto deficit = [](std::uint64_t need, std::int64_t available) {
        // The 999 is the headroom. It must not show up in any deficit: the first case expects
        // exactly 6,000,000,000, not 999 more.
        const auto reason = InterruptionReason::from(
            DownloadError(DownloadError::InsufficientFreeSpace{need, 999, available, std::nullopt}));
        return std::get<InterruptionReason::SpaceExhausted>(reason->value).deficit;
    };
    EXPECT_EQ(deficit(10'000'000'000, 4'000'000'000), 6'000'000'000u);
    // More is available than needed; a plain unsigned subtraction would wrap to a huge number, so
    // the deficit stops at 0.
    EXPECT_EQ(deficit(10'000'000'000, 12'000'000'000), 0u);
    // Negative availability counts as none, giving 10 rather than 15.
    EXPECT_EQ(deficit(10, -5), 10u);
    // The volume's name is the last path component, with or without a trailing slash.
    EXPECT_EQ(InterruptionReason::from(DownloadError(DownloadError::ScopeLost{"/media/Models/"})),
              (InterruptionReason{InterruptionReason::VolumeDisappeared{"Models"}}));
    EXPECT_EQ(InterruptionReason::from(DownloadError(DownloadError::ScopeLost{"/media/Models"})),
              (InterruptionReason{InterruptionReason::VolumeDisappeared{"Models"}}));
    // Only the message text is carried over into the reason.
    EXPECT_EQ(InterruptionReason::from(DownloadError(DownloadError::Interrupted{"a", 3, "reset by peer"})),
              (InterruptionReason{InterruptionReason::Transfer{"reset by peer"}}));
    // A cancellation maps to no interruption reason at all.
    EXPECT_EQ(InterruptionReason::from(DownloadError(DownloadError::Cancelled{})), std::nullopt);
}

}  // namespace
}  // namespace corvane
