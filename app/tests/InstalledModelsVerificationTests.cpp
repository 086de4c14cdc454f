/*
 * Follows a verification run from its start to its recorded state, outcome text and announcement,
 * with the reading of files replaced by a lambda that succeeds, fails, blocks or reports progress.
 * The operation runs on the harness's workers and its result takes effect through the main
 * executor, so tests set the operation, start, settle and only then read. Outcomes are keyed by
 * the copy's root path. The last test covers failure texts and the escaping of paths in them.
 */
#include <gtest/gtest.h>

#include "app/installed/VerificationFailureText.hpp"
#include "app/testing/InstalledCopyHarness.hpp"
#include "app/testing/RecordingAnnouncer.hpp"
#include "verification/verifier/ArtifactVerificationError.hpp"

namespace corvane {
namespace {

using testing::InstalledCopyHarness;
using testing::RecordingAnnouncer;
using testing::ScriptedGate;

// The depth is digestEverything even when a spot check was requested. The spot check case below
// still ends as spotChecked, so the recorded state cannot come from this field alone. A missing
// file is what makes a run not clean.
VerificationReport installedVerificationReport(const DiscoveredArtifact& copy, bool clean) {
    VerificationReport report;
    report.model = copy.model.value_or(ModelID{});
    report.depth = VerificationDepth::digestEverything;
    report.checkedAt = SystemTime(std::chrono::seconds(1'800'000'000));
    report.ok = {"a.bin"};
    if (!clean) report.missing = {"b.bin"};
    return report;
}

struct InstalledVerificationSetup {
    InstalledCopyHarness harness;
    std::shared_ptr<RecordingAnnouncer> announcer = std::make_shared<RecordingAnnouncer>();
    std::shared_ptr<UnsuspendedVerificationWork> work = std::make_shared<UnsuspendedVerificationWork>();
    bool frontmost = false;

    InstalledVerificationSetup() {
        // frontmost is read when the callback is called, so a test may change it after
        // construction. The lambda captures this, so a setup has to stay where it was built.
        harness.models->setVerificationDesktop(announcer, work, [this] { return frontmost; });
    }
    // Returns once the run and the rescan after it have finished. Tests that must look at or
    // interrupt a run midway call startVerification themselves.
    void verify(const ArtifactVerificationRequest& request) {
        harness.models->startVerification(harness.copy, request, ArtifactVerificationResumption::resumeIfPossible);
        harness.settle();
    }
};

// The background cases post one announcement and the frontmost one posts none, whether or not the
// run was clean is told by the title and the failure flag.
TEST(InstalledModelsVerification, CleanRunsRecordTheirStateAndAnnounceOnlyInTheBackground) {
    const struct {
        const char* name;
        ArtifactVerificationRequest request;
        bool clean;
        bool frontmost;
        ArtifactVerification state;
        // Appended to the display name, so "Model" and " verified" must together equal the posted
        // title.
        std::string titleEnd;
    } cases[] = {
        {"full, clean, in the background",
         {ArtifactVerificationRequest::Full{}},
         true,
         false,
         ArtifactVerification::fullyVerified,
         " verified"},
        {"spot check, clean, frontmost",
         {ArtifactVerificationRequest::SpotCheck{2'147'483'648}},
         true,
         true,
         ArtifactVerification::spotChecked,
         " verified"},
        {"full, a file missing",
         {ArtifactVerificationRequest::Full{}},
         false,
         false,
         ArtifactVerification::unverified,
         " did not verify"},
    };
    for (const auto& c : cases) {
        // A fresh setup for each case, because posted announcements, authorization requests and
        // scans add up over a setup's life.
        InstalledVerificationSetup setup;
        setup.frontmost = c.frontmost;
        setup.harness.copy.displayName = "Model";
        // The report is rebuilt from the renamed copy, so that the copy given to startVerification
        // and the one in the report agree.
        setup.harness.models_report.locations[0].artifacts = {setup.harness.copy};
        setup.harness.models->setReport(setup.harness.models_report);
        const bool clean = c.clean;
        setup.harness.models->setVerificationOperation(
            [clean](const DiscoveredArtifact& copy, const ArtifactVerificationRequest&,
                    const std::shared_ptr<const ArtifactVerificationRoot>&, ArtifactVerificationResumption,
                    const ArtifactVerificationProgressHandler&,
                    const CancellationToken&) { return installedVerificationReport(copy, clean); });
        std::vector<DiscoveryReport> told;
        setup.harness.models->setOnReportChanged([&told](const DiscoveryReport& report) { told.push_back(report); });
        setup.verify(c.request);
        ASSERT_EQ(told.size(), 2u) << c.name;  // the run's report, then the rescan's
        // The first report is the one to inspect: it carries the state recorded by the run, while
        // the second comes from the scan operation.
        const auto& copies = told[0].locations[0].artifacts;
        ASSERT_EQ(copies.size(), 1u) << c.name;
        EXPECT_EQ(copies[0].verification, c.state) << c.name;
        // A run that found a file missing leaves no verification time, so a time is present only
        // beside a verified or spot-checked state.
        EXPECT_EQ(copies[0].verifiedAt.has_value(), c.state != ArtifactVerification::unverified) << c.name;
        EXPECT_TRUE(setup.harness.models->verificationOutcome().contains(setup.harness.copy.rootPath)) << c.name;
        EXPECT_EQ(setup.announcer->posted.size(), c.frontmost ? 0u : 1u) << c.name;
        if (!setup.announcer->posted.empty()) {
            EXPECT_EQ(setup.announcer->posted[0].title, "Model" + c.titleEnd) << c.name;
            EXPECT_EQ(setup.announcer->posted[0].isFailure, !c.clean) << c.name;
        }
        EXPECT_FALSE(setup.harness.models->pendingAnnouncement()) << c.name;
        // Permission to announce is requested once per run, even in the frontmost case where
        // nothing is posted in the end.
        EXPECT_EQ(setup.announcer->authorizationRequests, 1) << c.name;
        EXPECT_FALSE(setup.work->isRunning) << c.name;
        EXPECT_FALSE(setup.harness.models->verificationTask()) << c.name;
        EXPECT_FALSE(setup.harness.models->verificationInFlight()) << c.name;
        EXPECT_EQ(setup.harness.scans, 1) << c.name;  // the run's end rescans
    }
}

TEST(InstalledModelsVerification, ACleanBodyWithoutProgressOrSizeReadsNotMeasured) {
    InstalledVerificationSetup setup;
    setup.harness.copy.displayName = "Model";
    setup.harness.models_report.locations[0].artifacts = {setup.harness.copy};
    setup.harness.models->setReport(setup.harness.models_report);
    setup.harness.models->setVerificationOperation(
        [](const DiscoveredArtifact& copy, const ArtifactVerificationRequest&,
           const std::shared_ptr<const ArtifactVerificationRoot>&, ArtifactVerificationResumption,
           const ArtifactVerificationProgressHandler&,
           const CancellationToken&) { return installedVerificationReport(copy, true); });
    setup.verify({ArtifactVerificationRequest::Full{}});
    ASSERT_EQ(setup.announcer->posted.size(), 1u);
    // The operation never calls its progress handler, so there is no byte figure to show. The
    // count matches the single name in the report's ok list, and the wording stays "files" for
    // one.
    EXPECT_EQ(setup.announcer->posted[0].body, "not measured, 1 files");
}

// Holds a run open to check what is refused meanwhile, then cancels it. The outcome is recorded as
// text, but no announcement follows although the setup counts as being in the background.
TEST(InstalledModelsVerification, CancellingTheRunSaysCancelledAndAnnouncesNothing) {
    InstalledVerificationSetup setup;
    ScriptedGate entered;
    setup.harness.models->setVerificationOperation(
        [&entered](const DiscoveredArtifact&, const ArtifactVerificationRequest&,
                   const std::shared_ptr<const ArtifactVerificationRoot>&, ArtifactVerificationResumption,
                   const ArtifactVerificationProgressHandler&,
                   const CancellationToken& cancellation) -> VerificationReport {
            std::mutex lock;
            std::condition_variable_any never;
            std::unique_lock guard(lock);
            entered.open();
            // Nothing notifies this condition variable and the predicate stays false, so only the
            // cancellation token can end the wait.
            cancellation.wait(never, guard, [] { return false; });
            throw CancellationError();
        });
    setup.harness.models->startVerification(setup.harness.copy, {ArtifactVerificationRequest::Full{}},
                                            ArtifactVerificationResumption::resumeIfPossible);
    setup.harness.main.drain();
    // Without this wait the second start and the removal might be tried before the operation had
    // been entered.
    entered.waitOpen();
    // A second start while one runs is ignored, and so is a removal's chance to begin.
    DiscoveredArtifact other = setup.harness.copy;
    // A different root path lets the check on verificationInFlight tell which of the two starts is
    // running.
    other.rootPath += "-other";
    setup.harness.models->startVerification(other, {ArtifactVerificationRequest::Full{}},
                                            ArtifactVerificationResumption::resumeIfPossible);
    EXPECT_EQ(setup.harness.models->verificationInFlight(), setup.harness.copy.rootPath);
    EXPECT_THROW(setup.harness.models->removeCopy(setup.harness.copy), InstalledArtifactRemovalError);
    // Cancelling has to come before settle: the operation returns only on cancellation, so
    // settling first would wait for a worker that never finishes.
    setup.harness.models->verificationTask()->cancel();
    setup.harness.settle();
    EXPECT_EQ(setup.harness.models->verificationOutcome().at(setup.harness.copy.rootPath), "Cancelled");
    EXPECT_TRUE(setup.announcer->posted.empty());
}

// A run stopped because its background time ran out counts as paused, not cancelled, and keeps an
// entry to continue from. Completing a new run of the same copy removes that entry.
TEST(InstalledModelsVerification, AnExpiredRunIsPausedAndARestartOfThatCopyClearsIt) {
    InstalledVerificationSetup setup;
    setup.harness.models->setVerificationOperation(
        [&setup](const DiscoveredArtifact&, const ArtifactVerificationRequest&,
                 const std::shared_ptr<const ArtifactVerificationRoot>&, ArtifactVerificationResumption,
                 const ArtifactVerificationProgressHandler&, const CancellationToken&) -> VerificationReport {
            throw ArtifactVerificationError(ArtifactVerificationError::Cancelled{});
        });
    setup.harness.models->startVerification(setup.harness.copy, {ArtifactVerificationRequest::Full{}},
                                            ArtifactVerificationResumption::resumeIfPossible);
    // Has to be set before settle, which brings the thrown error back to the main executor; the
    // flag is what makes it read as a pause.
    setup.harness.models->setVerificationExpired(true);  // the background time ran out
    setup.harness.settle();
    ASSERT_TRUE(setup.harness.models->pausedVerification());
    EXPECT_EQ(setup.harness.models->verificationOutcome().at(setup.harness.copy.rootPath),
              "Paused where it stopped; open Corvane to continue from there.");
    setup.harness.models->setVerificationOperation({});
    setup.harness.models->setVerificationOperation(
        [](const DiscoveredArtifact& copy, const ArtifactVerificationRequest&,
           const std::shared_ptr<const ArtifactVerificationRoot>&, ArtifactVerificationResumption,
           const ArtifactVerificationProgressHandler&,
           const CancellationToken&) { return installedVerificationReport(copy, true); });
    setup.verify({ArtifactVerificationRequest::Full{}});
    EXPECT_FALSE(setup.harness.models->pausedVerification());
}

// No operation is set, because the run fails on looking up the copy: its root path is not in the
// report. The title says "was not verified", unlike the "did not verify" of a run that read the
// copy and found files missing.
TEST(InstalledModelsVerification, ACopyGoneFromTheScanFailsWithItsText) {
    InstalledVerificationSetup setup;
    DiscoveredArtifact gone = setup.harness.copy;
    gone.rootPath += "-gone";
    gone.displayName = "Gone";
    setup.harness.models->startVerification(gone, {ArtifactVerificationRequest::Full{}},
                                            ArtifactVerificationResumption::resumeIfPossible);
    setup.harness.settle();
    // The expected text is built by describe, so the outcome and the announcement body are held to
    // the same wording as the error.
    const std::string text =
        InstalledArtifactAccessError::describe(InstalledArtifactAccessError::NotInCurrentScan{gone.rootPath});
    EXPECT_EQ(setup.harness.models->verificationOutcome().at(gone.rootPath), text);
    ASSERT_EQ(setup.announcer->posted.size(), 1u);
    EXPECT_EQ(setup.announcer->posted[0],
              (VerificationAnnouncement{gone.rootPath, "Gone was not verified", text, true}));
}

// Progress may arrive far faster than the main executor runs, so reports are merged instead of
// queued one by one, and a report that arrives after the run must not bring its progress back.
TEST(InstalledModelsVerification, ProgressKeepsTheNewestAndLateProgressIsDropped) {
    InstalledVerificationSetup setup;
    // Keeps a copy of the handler beyond the run, so that it can be called once the run is over.
    ArtifactVerificationProgressHandler kept;
    setup.harness.models->setVerificationOperation(
        [&kept](const DiscoveredArtifact& copy, const ArtifactVerificationRequest&,
                const std::shared_ptr<const ArtifactVerificationRoot>&, ArtifactVerificationResumption,
                const ArtifactVerificationProgressHandler& progress, const CancellationToken&) {
            for (std::int64_t i = 1; i <= 1000; ++i) progress(ArtifactVerificationProgress{i, 1000, 0, 0, "a.bin"});
            kept = progress;
            return installedVerificationReport(copy, true);
        });
    setup.harness.models->startVerification(setup.harness.copy, {ArtifactVerificationRequest::Full{}},
                                            ArtifactVerificationResumption::resumeIfPossible);
    setup.harness.main.drain();
    // Waits for the workers without running the main executor, so its queue can still be counted.
    // After settle the queue would be drained and the limit would prove nothing.
    setup.harness.workers->waitIdle();
    // A thousand reports left at most one drain waiting on the main executor (and the run's resumption).
    EXPECT_LE(setup.harness.main.queuedCount(), 2u);
    setup.harness.settle();
    EXPECT_FALSE(setup.harness.models->verificationProgress());  // cleared by the run's end
    // If this were accepted, a finished run would show progress again with no run left to clear
    // it.
    kept(ArtifactVerificationProgress{5, 5, 0, 0, "late"});
    setup.harness.settle();
    EXPECT_FALSE(setup.harness.models->verificationProgress());
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

struct VerificationPathCase {
    const char* name;
    std::string path;
    std::string escaped;
};

// Any path can be named: bytes outside UTF-8, controls and backslashes are escaped, the rest kept.
TEST(VerificationFailureText, NamesANonUTF8FolderEscapedAndKeepsOtherErrorsAsTheyAre) {
    // Valid UTF-8 such as C3 A9 is kept, while a lone E9, or E2 82 without its third byte, is
    // escaped byte by byte. Backslashes are doubled so that a name containing the literal text
    // \xE9 differs from an escaped byte E9. In a new case, a hex digit straight after a \x escape
    // in the literal would be read as part of it.
    const VerificationPathCase cases[] = {
        {"plain", "/models/kimi", "/models/kimi"},
        {"accentedUTF8", "/models/k\xC3\xA9mi", "/models/k\xC3\xA9mi"},
        {"latin1Byte", "/models/k\xE9mi", "/models/k\\xE9mi"},
        {"truncatedSequence", "/m/\xE2\x82", "/m/\\xE2\\x82"},
        {"newline", "/m/a\nb", "/m/a\\x0Ab"},
        {"backslash", "/m/a\\xE9", "/m/a\\\\xE9"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapedPathText(c.path), c.escaped) << c.name;

    EXPECT_EQ(verificationFailureText("/models/kimi", "disk error"), "disk error");
    // nlohmann::json raises type_error.316 when asked to serialise text that is not UTF-8. The
    // message then names the folder in escaped form and keeps the original error in brackets,
    // whereas the plain path above returns its error unchanged.
    EXPECT_EQ(verificationFailureText("/models/k\xE9mi", "[json.exception.type_error.316] invalid UTF-8 byte"),
              "The folder /models/k\\xE9mi has a name that is not valid UTF-8, so its verification cannot be "
              "recorded. Rename or move it to a UTF-8 name and verify again. ([json.exception.type_error.316] "
              "invalid UTF-8 byte)");
}

}  // namespace
}  // namespace corvane
