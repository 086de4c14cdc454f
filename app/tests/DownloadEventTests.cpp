/*
 * Checks how download events become controller state, and how summaries and verification reports
 * are judged before they are believed. Events are delivered to a controller from the harness, and
 * the test reads the resulting state, errors and callbacks. A finished event carries a summary
 * that contains a report, so the helpers below build a sound pair and the tests spoil one field at
 * a time. Two table tests call the summary and report checks directly, without a controller. The
 * last test takes the other way in, a check started by the user, which ends in the same states but
 * without a proof.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/downloads/DownloadReportChecks.hpp"
#include "app/testing/DownloadControllerHarness.hpp"

namespace corvane {
namespace {

using testing::DownloadControllerHarness;

// Lists every planned file as ok and leaves the problem lists and the refetch figure at their
// defaults. Depth is a parameter because a report is rejected when its depth is not the one
// expected.
VerificationReport downloadEventCleanReport(const DownloadPlan& plan, const DownloadJobID& job,
                                            VerificationDepth depth = VerificationDepth::digestPayload) {
    VerificationReport report;
    report.job = job;
    report.model = plan.model;
    report.depth = depth;
    for (const RepoFile& file : plan.files) report.ok.push_back(file.path);
    return report;
}

// Builds a summary that agrees with the plan and with the report inside it. The destination is
// passed in as text, so tests can spell the same folder in different ways.
DownloadSummary downloadEventSummary(const DownloadPlan& plan, const DownloadJobID& job,
                                     const std::string& destination) {
    std::vector<ArtifactVerifiedFile> verified;
    for (const RepoFile& file : plan.files) {
        ArtifactVerifiedFile entry{file.path, file.sizeBytes, file.digest, file.isPayload, {}};
        // The size is recorded twice, once as the planned figure and once among the file system
        // facts, and the two are kept equal here.
        entry.filesystem.sizeBytes = file.sizeBytes;
        verified.push_back(entry);
    }
    // Time and rate are fixed and not worked out from the plan. For the 5-byte plan used further
    // down, 2 seconds would mean 2.5 bytes per second and not 155, yet that summary counts as
    // sound, so the check does not compare the rate with bytes and time.
    return DownloadSummary(job, plan.model, plan.repo, destination, plan.totalBytes(), plan.totalBytes(), 0, 2.0, 155.0,
                           downloadEventCleanReport(plan, job), verified);
}

// Maps events to states from a common starting point, AwaitingDestination. Rows that expect that
// same state are events that must not move the controller, such as a file starting or being
// verified. Finished and VerificationFinished need a matching report and are tested separately
// below.
TEST(DownloadEvents, EveryEventCase) {
    DownloadControllerHarness harness;
    const DownloadPlan& plan = harness.plan;
    const DownloadProgress progress = harness.progress(100, 1);
    const ProgressSnapshot snapshot = ProgressSnapshot::make(progress, plan);
    // Used where an event brings no progress figures and none arrived earlier: the totals can then
    // come from the plan alone.
    const ProgressSnapshot planOnly = ProgressSnapshot::make(std::nullopt, plan);
    const DownloadError digestError(DownloadError::DigestUnavailable{"config.json"});
    // The last column concerns lastError. A failed file sets it without changing the state, since
    // the job itself goes on. A failed job is sorted by cause: lack of space and transport errors
    // interrupt, a cancellation cancels, and the rest fail. In the space row the expected 6 equals
    // 10 less 4.
    const struct {
        const char* name;
        DownloadEvent event;
        DownloadState expected;
        bool setsLastError;
    } cases[] = {
        {"planned", {DownloadEvent::Planned{plan}}, {DownloadState::Active{planOnly}}, false},
        {"preflight", {DownloadEvent::Preflight{}}, {DownloadState::AwaitingDestination{}}, false},
        {"fileStarted", {DownloadEvent::FileStarted{"a", 1, 0}}, {DownloadState::AwaitingDestination{}}, false},
        {"progress", {DownloadEvent::Progress{progress}}, {DownloadState::Active{snapshot}}, false},
        {"fileVerified",
         {DownloadEvent::FileVerified{"a", FileDigest::sha256(std::string(64, 'a')), 1}},
         {DownloadState::AwaitingDestination{}},
         false},
        {"fileFailed", {DownloadEvent::FileFailed{"a", digestError}}, {DownloadState::AwaitingDestination{}}, true},
        {"paused", {DownloadEvent::Paused{progress}}, {DownloadState::Paused{snapshot}}, false},
        {"resumed", {DownloadEvent::Resumed{progress}}, {DownloadState::Active{snapshot}}, false},
        {"verificationStarted",
         {DownloadEvent::VerificationStarted{VerificationDepth::digestPayload, 3, 310}},
         {DownloadState::Verifying{{VerificationPhase::Checking{0, 3, 0, 310}}, planOnly}},
         false},
        {"verificationProgress outside a check",
         {DownloadEvent::VerificationProgress{1, 3, 100, 310}},
         {DownloadState::AwaitingDestination{}},
         false},
        {"failed for space",
         {DownloadEvent::Failed{DownloadError(DownloadError::InsufficientFreeSpace{10, 5, 4, std::nullopt}), progress}},
         {DownloadState::Interrupted{snapshot, {InterruptionReason::SpaceExhausted{6}}}},
         true},
        {"failed by transport",
         {DownloadEvent::Failed{DownloadError(DownloadError::Transport{503, "a", 3}), progress}},
         {DownloadState::Interrupted{snapshot, {InterruptionReason::Network{}}}},
         true},
        {"failed as cancelled",
         {DownloadEvent::Failed{DownloadError(DownloadError::Cancelled{}), progress}},
         {DownloadState::Cancelled{snapshot}},
         true},
        {"failed otherwise",
         {DownloadEvent::Failed{digestError, progress}},
         DownloadState::failedUnavailable(digestError.what()),
         true},
        {"cancelled", {DownloadEvent::Cancelled{progress}}, {DownloadState::Cancelled{snapshot}}, false},
    };
    for (const auto& c : cases) {
        // A new controller for each row matters because lastError and the reconciliation task
        // would otherwise carry over and spoil the checks of the next one.
        auto controller = harness.started();
        // States that stop short trigger a lookup of kept files. Nothing is found by job, so the
        // lookup goes on to the plan.
        harness.manager->onKeptFilesByJob = [](const DownloadJobID&) { return std::optional<KeptFiles>(); };
        harness.manager->onKeptFilesByPlan = [](const DownloadPlan& p, const std::string&) {
            return KeptFiles::nothingKept({KeptFiles::Destination::Present{}}, p);
        };
        harness.deliver(*controller, c.event);
        EXPECT_EQ(controller->state(), c.expected) << c.name << ": " << controller->state().statusLine();
        // The row with a stray verificationProgress is included here: an event that changes no
        // state still counts as a sign of life and updates the time.
        EXPECT_EQ(controller->updatedAt(), harness.clock) << c.name;
        EXPECT_EQ(controller->lastError().has_value(), c.setsLastError) << c.name;
        // Reconciliation has to start exactly when the state has stopped short. Comparing the two
        // values catches both a missing task and a needless one.
        EXPECT_EQ(static_cast<bool>(controller->reconciliationTask()), controller->state().hasStoppedShort()) << c.name;
        // Finished before the next row, so that no lookup is still running when the controller
        // goes away and the handlers are replaced.
        if (controller->reconciliationTask()) harness.finish(controller->reconciliationTask());
    }
}

// Counts from a check move forward only while the state is Verifying. The snapshot shown beside
// them is the one from before the check, so the 100 bytes reported earlier stay and are not
// replaced by the 300 the check has read.
TEST(DownloadEvents, VerificationProgressAdvancesOnlyARunningCheckAndKeepsItsSnapshot) {
    DownloadControllerHarness harness;
    auto controller = harness.started();
    harness.deliver(*controller, {DownloadEvent::Progress{harness.progress(100, 1)}});
    // Copied out now, because the next event replaces the state it is read from.
    const ProgressSnapshot snapshot = *controller->state().progressSnapshot();
    harness.deliver(*controller, {DownloadEvent::VerificationStarted{VerificationDepth::digestPayload, 3, 310}});
    harness.deliver(*controller, {DownloadEvent::VerificationProgress{2, 3, 300, 310}});
    EXPECT_EQ(controller->state(),
              (DownloadState{DownloadState::Verifying{{VerificationPhase::Checking{2, 3, 300, 310}}, snapshot}}));
}

// A report can be judged only against a registered job. Without one it is refused with a message
// of its own, and the controller fails instead of treating the files as verified.
TEST(DownloadEvents, AReportBeforeAJobFailsAndStartsReconciliation) {
    DownloadControllerHarness harness;
    auto controller = harness.make();
    // The event is applied directly, with the plan passed along, because a controller that was
    // never started has no job whose stream could deliver it.
    controller->applyEvent({DownloadEvent::VerificationFinished{downloadEventCleanReport(harness.plan, {})}},
                           harness.plan);
    EXPECT_EQ(controller->operationError(), "verification report arrived before a job was registered");
    EXPECT_EQ(controller->state(),
              DownloadState::failedUnavailable("verification report arrived before a job was registered"));
    // Reconciliation starts even though there is no job ID, so it must cope with that. It is
    // finished here before the harness goes away.
    EXPECT_TRUE(controller->reconciliationTask());
    harness.finish(controller->reconciliationTask());
}

// A finished event with a matching summary leads to Ready and hands the folder on once. The proof
// is present because the job's own summary vouches for the files, in contrast to a check the user
// starts later.
TEST(DownloadEvents, AFinishedDownloadIsReadyAndHandedOnWithItsProof) {
    DownloadControllerHarness harness;
    const DownloadJobID job{Uuid::random()};
    auto controller = harness.started(job);
    int handedOn = 0;
    // The controller pointer is captured by reference. Capturing it by value would make the
    // controller own a callback that owns the controller, and neither would be freed.
    controller->setOnArtifactVerified(
        [&](const DownloadJobID& id, const std::string& folder, const std::optional<DownloadVerificationProof>& proof) {
            ++handedOn;
            EXPECT_EQ(id, job);
            EXPECT_EQ(folder, *controller->destinationPath() + "/");
            EXPECT_TRUE(proof);
        });
    // A trailing slash on the summary's folder still names the controller's folder; the callback
    // gets it unchanged.
    harness.deliver(
        *controller,
        {DownloadEvent::Finished{downloadEventSummary(harness.plan, job, *controller->destinationPath() + "/")}});
    EXPECT_EQ(controller->state(), (DownloadState{DownloadState::Ready{harness.plan.totalBytes(), 3}}));
    EXPECT_EQ(controller->measuredBytes(), harness.plan.totalBytes());
    EXPECT_EQ(handedOn, 1);
}

// An honest report of missing files is not a rejected one. It is stored and gives Incomplete, with
// the file count and the bytes to fetch again, but the artifact callback must not run.
TEST(DownloadEvents, AnUncleanReportIsIncompleteAndHandsNothingOn) {
    DownloadControllerHarness harness;
    const DownloadJobID job{Uuid::random()};
    auto controller = harness.started(job);
    int handedOn = 0;
    controller->setOnArtifactVerified(
        [&](const DownloadJobID&, const std::string&, const std::optional<DownloadVerificationProof>&) { ++handedOn; });
    VerificationReport report = downloadEventCleanReport(harness.plan, job);
    // The report still has to pass validation: one ok and two missing files cover the three
    // planned ones, and 300 matches the sizes of the two missing files. A wrong figure would end
    // in a failure instead of Incomplete.
    report.ok = {"config.json"};
    report.missing = {"a/model-1.bin", "a/model-2.bin"};
    report.bytesToRefetch = 300;
    DownloadSummary summary = downloadEventSummary(harness.plan, job, *controller->destinationPath());
    summary.verification = report;
    harness.deliver(*controller, {DownloadEvent::Finished{summary}});
    EXPECT_EQ(controller->state(), (DownloadState{DownloadState::Incomplete{2, 300}}));
    EXPECT_EQ(controller->report(), report);
    // Measured bytes belong to a complete model, so they stay unset even though a report has
    // arrived.
    EXPECT_FALSE(controller->measuredBytes());
    EXPECT_EQ(handedOn, 0);
}

// Each row spoils one field of a sound summary, so a rejection can be put down to that field. The
// rows expected to pass mark how far the check may go, for instance that two spellings of one
// folder are equal.
TEST(DownloadSummaryChecks, EachCheckRejectsAndSoundFiguresPass) {
    const DownloadPlan plan = testDownloadPlan({{"a/one.bin", 5}});
    const DownloadJobID job{Uuid::random()};
    const std::string folder = "/models/name";
    const double inf = std::numeric_limits<double>::infinity();
    // NaN needs a row of its own because every ordered comparison with it is false. A test such as
    // "less than zero" would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        std::function<void(DownloadSummary&)> edit;
        std::optional<DownloadJobID> controllerJob;
        bool agrees;
    } cases[] = {
        {"sound", [](DownloadSummary&) {}, job, true},
        {"no job on the controller", [](DownloadSummary&) {}, std::nullopt, false},
        {"another job", [](DownloadSummary& s) { s.job = DownloadJobID{Uuid::random()}; }, job, false},
        {"another model", [](DownloadSummary& s) { s.model = ModelID{"other"}; }, job, false},
        {"another repository", [](DownloadSummary& s) { s.repo.repoID = "owner/other"; }, job, false},
        {"another revision", [](DownloadSummary& s) { s.repo.revision = std::string(40, 'd'); }, job, false},
        {"report of another job", [](DownloadSummary& s) { s.verification.job = DownloadJobID{Uuid::random()}; }, job,
         false},
        {"trailing slash", [&](DownloadSummary& s) { s.destinationPath = folder + "/"; }, job, true},
        {"dot component", [&](DownloadSummary& s) { s.destinationPath = "/models/./name"; }, job, true},
        {"another folder", [&](DownloadSummary& s) { s.destinationPath = "/models/other"; }, job, false},
        {"wasted above network", [](DownloadSummary& s) { s.wastedBytes = s.networkBytes + 1; }, job, false},
        {"infinite time", [&](DownloadSummary& s) { s.wallSeconds = inf; }, job, false},
        {"NaN time", [&](DownloadSummary& s) { s.wallSeconds = nan; }, job, false},
        {"negative rate", [](DownloadSummary& s) { s.meanBytesPerSecond = -1; }, job, false},
        {"negative zero time and rate",
         [](DownloadSummary& s) {
             // Negative zero compares equal to zero, so it is a valid time and rate. A check that
             // looked at the sign bit would wrongly reject it.
             s.wallSeconds = -0.0;
             s.meanBytesPerSecond = -0.0;
         },
         job, true},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so that one edit cannot leak into the next.
        DownloadSummary summary = downloadEventSummary(plan, job, folder);
        c.edit(summary);
        EXPECT_EQ(downloadSummaryAgrees(summary, c.controllerJob, folder, plan), c.agrees) << c.name;
    }
    EXPECT_STREQ(downloadSummaryRejection().what(),
                 "downloadSummary is inconsistent terminal authority; allowed: the current immutable job, plan and "
                 "destination");
}

// Validation throws at the first disagreement and names the field and the value. A row therefore
// has to keep its other figures consistent, or a different check would fire first and the expected
// pair would not match.
TEST(VerificationReportChecks, EachCheckNamesItsFieldAndValue) {
    const DownloadPlan plan = testDownloadPlan({{"a/one.bin", 5}, {"a/two.bin", 7}});
    const DownloadJobID job{Uuid::random()};
    // The largest value of the type, so that adding any other file size to it overflows.
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* name;
        std::function<void(VerificationReport&, DownloadPlan&)> edit;
        std::optional<std::pair<std::string, std::string>> rejection;  // field, value
    } cases[] = {
        {"clean", [](VerificationReport&, DownloadPlan&) {}, std::nullopt},
        {"job", [](VerificationReport& r, DownloadPlan&) { r.job = DownloadJobID{Uuid::random()}; },
         std::pair<std::string, std::string>{"job", "another job identity"}},
        {"model", [](VerificationReport& r, DownloadPlan&) { r.model = ModelID{"other"}; },
         std::pair<std::string, std::string>{"model", "another model identity"}},
        {"depth", [](VerificationReport& r, DownloadPlan&) { r.depth = VerificationDepth::digestEverything; },
         std::pair<std::string, std::string>{"depth", "digestEverything"}},
        {"duplicate planned paths", [](VerificationReport&, DownloadPlan& p) { p.files.push_back(p.files[0]); },
         std::pair<std::string, std::string>{"plan", "duplicate planned paths"}},
        {"unplanned path", [](VerificationReport& r, DownloadPlan&) { r.ok.push_back("b/three.bin"); },
         std::pair<std::string, std::string>{"path", "b/three.bin"}},
        {"ok and missing",
         [](VerificationReport& r, DownloadPlan&) {
             // The file is now listed both as ok and as missing. The refetch figure is set to its
             // size, 5, so the duplicate is the fault that gets reported and not the sum.
             r.missing.push_back("a/one.bin");
             r.bytesToRefetch = 5;
         },
         std::pair<std::string, std::string>{"path", "duplicate result for a/one.bin"}},
        {"coverage", [](VerificationReport& r, DownloadPlan&) { r.ok.pop_back(); },
         std::pair<std::string, std::string>{"coverage", "1 of 2 planned files"}},
        {"expected size",
         [](VerificationReport& r, DownloadPlan&) {
             // The mismatch claims an expected size of 8 for a file planned with 7 bytes. The
             // refetch figure is the planned 7, so the sum itself is right.
             r.ok = {"a/one.bin"};
             r.wrongSize = {SizeMismatch{"a/two.bin", 8, 1}};
             r.bytesToRefetch = 7;
         },
         std::pair<std::string, std::string>{"expectedSize", "a/two.bin"}},
        {"expected digest in another case passes",
         [](VerificationReport& r, DownloadPlan&) {
             // Hex digests may be written in either case, so an upper-case expected digest has to
             // match the planned one. The report still lists a bad file, but it is a consistent
             // report, and consistency is all that is validated here.
             r.ok = {"a/one.bin"};
             r.wrongDigest = {DigestMismatch{"a/two.bin", DigestAlgorithm::sha256, std::string(64, 'A'), "00"}};
             r.bytesToRefetch = 7;
         },
         std::nullopt},
        {"expected digest of another algorithm",
         [](VerificationReport& r, DownloadPlan&) {
             // The file is planned with a digest of another algorithm, so the expected digest
             // cannot be the planned one whatever its text says.
             r.ok = {"a/one.bin"};
             r.wrongDigest = {DigestMismatch{"a/two.bin", DigestAlgorithm::gitBlobSHA1, std::string(64, 'a'), "00"}};
             r.bytesToRefetch = 7;
         },
         std::pair<std::string, std::string>{"expectedDigest", "a/two.bin"}},
        {"refetch sum overflows",
         [big](VerificationReport& r, DownloadPlan& p) {
             // The sum is the largest value plus 7, which would wrap round to 6 in unsigned
             // arithmetic. The check has to notice this while adding, because the wrapped result
             // looks like an ordinary small number.
             p.files[0].sizeBytes = big;
             r.ok = {};
             r.missing = {"a/one.bin", "a/two.bin"};
         },
         std::pair<std::string, std::string>{"bytesToRefetch", "overflow"}},
        {"refetch sum differs",
         [](VerificationReport& r, DownloadPlan&) {
             // Unreadable files count towards the refetch sum like missing ones. The one file has
             // 7 bytes, so a claim of 8 is rejected.
             r.ok = {"a/one.bin"};
             r.unreadable = {{"a/two.bin", "EIO"}};
             r.bytesToRefetch = 8;
         },
         std::pair<std::string, std::string>{"bytesToRefetch", "8"}},
    };
    for (const auto& c : cases) {
        // The plan is copied because some rows edit it. The report is made from the unedited plan,
        // so a changed plan shows up as a disagreement between the two.
        DownloadPlan edited = plan;
        VerificationReport report = downloadEventCleanReport(plan, job);
        c.edit(report, edited);
        try {
            validateVerificationReport(report, edited, job, VerificationDepth::digestPayload);
            // Reached when validation did not throw, which is right only for rows without an
            // expected rejection. The catch block covers the opposite mistake, a sound report
            // being refused.
            EXPECT_FALSE(c.rejection) << c.name << " passed";
        } catch (const DownloadError& error) {
            ASSERT_TRUE(c.rejection) << c.name << ": " << error.what();
            EXPECT_EQ(error, verificationReportRejection(c.rejection->first, c.rejection->second))
                << c.name << ": " << error.what();
        }
    }
    EXPECT_STREQ(verificationReportRejection("depth", "sizeOnly").what(),
                 "verificationReport.depth is sizeOnly; allowed: the immutable download job and plan");
    // A plan without files and a report without results agree, so an empty download is valid and
    // not a coverage error.
    EXPECT_NO_THROW(validateVerificationReport(downloadEventCleanReport(testDownloadPlan({}), job),
                                               testDownloadPlan({}), job, VerificationDepth::digestPayload));
}

// The job's own check is expected at digestPayload depth, so even a deeper one is refused. The
// refused report is not stored, and lastError stays empty because no download error came from the
// service. The message is found in operationError and in the failed state.
TEST(DownloadEvents, AReportEventOfAnotherDepthIsRejectedWithoutTouchingTheReport) {
    DownloadControllerHarness harness;
    const DownloadJobID job{Uuid::random()};
    auto controller = harness.started(job);
    harness.deliver(*controller, {DownloadEvent::VerificationFinished{downloadEventCleanReport(
                                     harness.plan, job, VerificationDepth::digestEverything)}});
    const std::string text = verificationReportRejection("depth", "digestEverything").what();
    EXPECT_EQ(controller->operationError(), text);
    EXPECT_EQ(controller->state(), DownloadState::failedUnavailable(text));
    EXPECT_FALSE(controller->report());
    EXPECT_FALSE(controller->lastError());
    harness.finish(controller->reconciliationTask());
}

// A check the user starts may end in Ready and notify, but it passes no proof, since there is no
// download summary behind it. The folder is the controller's own path, without the trailing slash
// that a summary may bring.
TEST(DownloadVerificationTask, ACleanUserCheckIsReadyAndNotifiesWithoutProof) {
    DownloadControllerHarness harness;
    const DownloadJobID job{Uuid::random()};
    auto controller = harness.started(job);
    // The handler returns the depth it was asked for. A report with a fixed depth would be refused
    // whenever it differed from the request, and here even sizeOnly is accepted because it
    // matches.
    harness.manager->onVerify = [&](const DownloadJobID& id, VerificationDepth depth) {
        return downloadEventCleanReport(harness.plan, id, depth);
    };
    int handedOn = 0;
    controller->setOnArtifactVerified(
        [&](const DownloadJobID&, const std::string& folder, const std::optional<DownloadVerificationProof>& proof) {
            ++handedOn;
            EXPECT_EQ(folder, *controller->destinationPath());
            EXPECT_FALSE(proof);
        });
    controller->startVerification(VerificationDepth::sizeOnly);
    harness.finish(controller->verificationTask());
    EXPECT_EQ(controller->state(), (DownloadState{DownloadState::Ready{harness.plan.totalBytes(), 3}}));
    EXPECT_EQ(handedOn, 1);
    // The token marks a check in progress. It has to be cleared, or the second check below would
    // be taken for a double start and ignored.
    EXPECT_FALSE(controller->verificationToken());

    // A failing check becomes the failed state with the error kept.
    const DownloadError failure(DownloadError::UnknownJob{job});
    // This check begins from Ready. A real error does not bring the earlier state back, as a
    // cancelled check does: the files can no longer be vouched for, so the state becomes failed.
    harness.manager->onVerify = [&](const DownloadJobID&, VerificationDepth) -> VerificationReport { throw failure; };
    controller->startVerification(VerificationDepth::sizeOnly);
    harness.finish(controller->verificationTask());
    EXPECT_EQ(controller->lastError(), failure);
    EXPECT_EQ(controller->state(), DownloadState::failedUnavailable(failure.what()));
}

}  // namespace
}  // namespace corvane
