// Rows of the downloads list, the order of one model's controllers, and the gate on a new download.
#include <gtest/gtest.h>

#include "app/orchestration/TransferPresentation.hpp"
#include "app/testing/DownloadControllerHarness.hpp"

namespace corvane {
namespace {

using testing::DownloadControllerHarness;

// Appends one hex digit to a fixed 35-character prefix, so '1' gives an ID ending in 0001. The
// digit must be valid hex, because the parse result is dereferenced directly. IDs made here differ
// only in that last digit, so their text order is the order of the digits, which the tie-break
// test relies on.
DownloadJobID transferJob(char last) {
    std::string text = "00000000-0000-4000-8000-00000000000";
    text += last;
    return DownloadJobID{*Uuid::parse(text)};
}

// Counts seconds from the clock's epoch. Small values such as 5 and 9 are enough, because the
// expectations depend only on which time is later and which are equal.
SystemTime transferTime(int seconds) { return SystemTime(std::chrono::seconds(seconds)); }

// Holds the inputs of transferPresentations together, so a test can fill or change them before
// asking for rows. The lookup it hands out points back into this object, so the fixture must stay
// alive and in place while that lookup is in use.
struct TransferRowsFixture {
    DownloadControllerHarness harness;
    CatalogEntry entry = DownloadControllerHarness::testEntry();
    // Both maps are keyed by job ID, and the same ID may sit in both at once. That overlap is how
    // a test sets a live transfer against its restored record.
    LiveDownloadJobs jobs;
    PendingRestoredDownloads pending;

    // Captures the fixture rather than a copy of the entry, so a changed descriptor is seen at the
    // moment the lookup is called. A model with another ID yields null, which stands for a model
    // absent from the catalog.
    CatalogEntryLookup lookup() const {
        return [this](const ModelID& model) -> const CatalogEntry* { return model == entry.descriptor.id ? &entry : nullptr; };
    }

    // The returned controller is the same object that the map holds, so a test can go on changing
    // it and the rows will reflect that. No plan is set here; a test that wants one calls setPlan
    // afterwards.
    std::shared_ptr<DownloadController> live(const DownloadJobID& job, int updated, DownloadState state) {
        auto controller = harness.make();
        controller->setJobID(job);
        controller->setUpdatedAt(transferTime(updated));
        controller->setState(std::move(state));
        controller->setDestinationPath(std::string("/models/test"));
        jobs[job] = controller;
        return controller;
    }

    // Writes the job and the model into each part of the record that carries them, so the saved
    // state and the summary describe the same transfer. Only the summary state and the update time
    // usually matter to a test.
    void addPending(const DownloadJobID& job, int updated, JobState summaryState, const std::string& model = "test-model") {
        PendingRestoredDownload record;
        record.state.job = job;
        record.state.plan = harness.plan;
        record.state.plan.model = ModelID{model};
        record.state.destinationPath = "/models/pending";
        record.state.updatedAt = transferTime(updated);
        record.summary = DownloadJobSummary{job, ModelID{model}, summaryState, harness.progress(100, 1)};
        // The progress comes from the harness without being told which job it is for, so its job
        // is overwritten to agree with the summary around it.
        record.summary.progress.job = job;
        pending[job] = record;
    }
};

TEST(TransferPresentations, EmptyWithoutJobs) {
    TransferRowsFixture f;
    EXPECT_TRUE(transferPresentations(f.pending, f.jobs, f.lookup()).empty());
}

// The restored record is newer, 10 against 5, and still gives way, so a live controller wins by
// being live and not by its time. The two destination paths differ, which shows where the single
// row came from.
TEST(TransferPresentations, LiveRowReplacesPendingRowOfTheSameJob) {
    TransferRowsFixture f;
    f.addPending(transferJob('1'), 10, JobState::paused);
    f.live(transferJob('1'), 5, DownloadState{DownloadState::Active{}});
    const auto rows = transferPresentations(f.pending, f.jobs, f.lookup());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].destinationPath, "/models/test");
    EXPECT_EQ(rows[0].reason, std::nullopt);
    EXPECT_TRUE(std::holds_alternative<DownloadState::Active>(rows[0].state.value));
}

struct PendingStateCase {
    const char* name;
    JobState summary;
    // A predicate instead of a fixed state, so one case can check just which alternative is held
    // while another also looks at its payload.
    std::function<bool(const DownloadState&)> expected;
};

class PendingTransferRows : public ::testing::TestWithParam<PendingStateCase> {};

// The record is identical in each case apart from the summary state, so the reason, name, size and
// path must come out the same whatever that state is.
TEST_P(PendingTransferRows, ShowTheStateTheSummaryAllows) {
    TransferRowsFixture f;
    f.addPending(transferJob('1'), 10, GetParam().summary);
    const auto rows = transferPresentations(f.pending, f.jobs, f.lookup());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(GetParam().expected(rows[0].state)) << rows[0].state.statusLine();
    EXPECT_EQ(rows[0].reason, "Waiting for current model information.");
    EXPECT_EQ(rows[0].displayName, "Test model");
    EXPECT_TRUE(rows[0].hasCatalogEntry);
    // addPending copies the harness plan into the record, so the size is known although no
    // controller exists.
    EXPECT_EQ(rows[0].declaredBytes, f.harness.plan.totalBytes());
    EXPECT_EQ(rows[0].destinationPath, "/models/pending");
}

// Without a controller nothing is transferring, so both running and finished appear as paused.
// Cancelled stays cancelled, and failed becomes an unavailable failure that says the kept files
// can be used to continue.
INSTANTIATE_TEST_SUITE_P(
    Pending, PendingTransferRows,
    ::testing::Values(
        PendingStateCase{"FinishedShowsPaused", JobState::finished,
                         [](const DownloadState& s) {
                             // The 100 is the first argument addPending passes to the harness
                             // progress, so this also proves that the saved progress reaches the
                             // paused row.
                             const auto* paused = std::get_if<DownloadState::Paused>(&s.value);
                             return paused && paused->snapshot.verifiedBytes == 100;
                         }},
        PendingStateCase{"RunningShowsPaused", JobState::running,
                         [](const DownloadState& s) { return std::holds_alternative<DownloadState::Paused>(s.value); }},
        PendingStateCase{"CancelledShowsCancelled", JobState::cancelled,
                         [](const DownloadState& s) { return std::holds_alternative<DownloadState::Cancelled>(s.value); }},
        PendingStateCase{"FailedShowsTheKeptFilesSentence", JobState::failed,
                         [](const DownloadState& s) {
                             return s == DownloadState::failedUnavailable(
                                             "the saved transfer had already failed; continue with the files kept on "
                                             "disk");
                         }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransferPresentations, UncataloguedLiveJobWithoutDestinationOrPlan) {
    TransferRowsFixture f;
    auto controller = f.live(transferJob('1'), 1, DownloadState{DownloadState::Interrupted{{}, {InterruptionReason::Network{}}}});
    // Removes the path that live() has just set, which forces the placeholder text.
    controller->setDestinationPath(std::nullopt);
    // The controller still belongs to test-model, so the lookup now returns null for it. The row
    // then falls back to the model ID as its name and to 0 declared bytes.
    f.entry.descriptor.id = ModelID{"other"};
    const auto rows = transferPresentations(f.pending, f.jobs, f.lookup());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].destinationPath, "Destination unavailable");
    EXPECT_EQ(rows[0].declaredBytes, 0u);
    EXPECT_EQ(rows[0].displayName, "test-model");
    EXPECT_FALSE(rows[0].hasCatalogEntry);
    EXPECT_EQ(rows[0].reason, "This download is not in the current model list.");
}

// Job 2 has the later time, 2 against 1, so it is row 0 and takes its size from its plan. Job 1
// has no plan and falls back to the catalog: 1000 payload bytes plus 24 metadata bytes make 1024.
TEST(TransferPresentations, DeclaredBytesComeFromThePlanElseTheCatalog) {
    TransferRowsFixture f;
    f.entry.descriptor.payloadBytes = 1000;
    f.entry.descriptor.metadataBytes = 24;
    f.live(transferJob('1'), 1, DownloadState{DownloadState::NotStarted{}});
    auto planned = f.live(transferJob('2'), 2, DownloadState{DownloadState::NotStarted{}});
    planned->setPlan(f.harness.plan);
    const auto rows = transferPresentations(f.pending, f.jobs, f.lookup());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].declaredBytes, f.harness.plan.totalBytes());
    EXPECT_EQ(rows[1].declaredBytes, 1024u);
}

// Job 3, at time 9, leads both lists. Among those at time 5, rows go up by job ID (1, 2, 4), while
// controllers go down (2, 1) and the one without a job ID comes last.
TEST(TransferPresentations, RowsAndControllersBreakTiesInOppositeDirections) {
    TransferRowsFixture f;
    f.live(transferJob('2'), 5, DownloadState{DownloadState::Paused{}});
    f.live(transferJob('1'), 5, DownloadState{DownloadState::Paused{}});
    f.live(transferJob('3'), 9, DownloadState{DownloadState::Paused{}});
    // This controller is stored under job 4 but is never given a job ID itself. Its row takes the
    // ID from the map key, while the controller list shows it as "none".
    auto withoutJob = f.harness.make();
    withoutJob->setUpdatedAt(transferTime(5));
    f.jobs[transferJob('4')] = withoutJob;

    std::vector<std::string> rowOrder;
    for (const auto& row : transferPresentations(f.pending, f.jobs, f.lookup())) rowOrder.push_back(row.job.text());
    EXPECT_EQ(rowOrder, (std::vector<std::string>{transferJob('3').text(), transferJob('1').text(),
                                                  transferJob('2').text(), transferJob('4').text()}));

    std::vector<std::string> controllerOrder;
    for (const auto& controller : downloadControllersInOrder(f.jobs, ModelID{"test-model"}))
        controllerOrder.push_back(controller->jobID() ? controller->jobID()->text() : "none");
    EXPECT_EQ(controllerOrder, (std::vector<std::string>{transferJob('3').text(), transferJob('2').text(),
                                                         transferJob('1').text(), "none"}));
}

// While restoring, the storage error is withheld even though one is given. An empty result means
// that downloads are available.
TEST(DownloadsUnavailable, RestoringComesBeforeTheStoreFailure) {
    EXPECT_EQ(downloadsUnavailableReason(true, "disk gone"), "Restoring saved transfers. Try again when this finishes.");
    EXPECT_EQ(downloadsUnavailableReason(false, "disk gone"),
              "Downloads are unavailable because durable job storage could not be opened: disk gone");
    EXPECT_EQ(downloadsUnavailableReason(false, std::nullopt), std::nullopt);
}

// An unset live state means that no controller is created, and an unset expectation means that the
// download may start.
struct StartGateCase {
    const char* name;
    bool restoring;
    bool removing;
    bool issue;
    std::optional<DownloadState> liveState;
    std::optional<std::string> expected;
};

class DownloadStartGateTests : public ::testing::TestWithParam<StartGateCase> {};

// The rules apply in this order: downloads unavailable, removal of the same model, a recovery
// issue for it, then an existing transfer. Cases that set several at once check the order;
// RemovalInFlight, for example, also has an issue and must still report the removal.
TEST_P(DownloadStartGateTests, FirstRuleWins) {
    const auto& c = GetParam();
    TransferRowsFixture f;
    const ModelID model{"test-model"};
    if (c.liveState) f.live(transferJob('1'), 1, *c.liveState);
    std::optional<DiscoveredArtifact> removal;
    if (c.removing) {
        removal = DiscoveredArtifact{};
        removal->model = model;
    }
    // An issue for another model is present in each case, so NothingInTheWay also shows that such
    // an issue does not block this model.
    std::vector<DownloadRecoveryIssue> issues{{transferJob('9'), ModelID{"other"}, "/x", "r"}};
    if (c.issue) issues.push_back({transferJob('8'), model, "/y", "r"});
    EXPECT_EQ(downloadStartBlocker(model, downloadsUnavailableReason(c.restoring, std::nullopt), removal, issues, f.jobs),
              c.expected);
}

const std::string startGateExisting = "Finish, cancel, or resolve the existing transfer before starting another copy.";

// Paused, awaiting a destination and resolving the index all count as an existing transfer.
// Interrupted and ready jobs do not, so a new copy may start beside them.
INSTANTIATE_TEST_SUITE_P(
    Gate, DownloadStartGateTests,
    ::testing::Values(
        StartGateCase{"NothingInTheWay", false, false, false, std::nullopt, std::nullopt},
        StartGateCase{"RestoringOutranksAnActiveJob", true, false, true, DownloadState{DownloadState::Active{}},
                      "Restoring saved transfers. Try again when this finishes."},
        StartGateCase{"RemovalInFlight", false, true, true, std::nullopt,
                      "Wait for this model copy to finish being removed."},
        StartGateCase{"IssueOutranksAnActiveJob", false, false, true, DownloadState{DownloadState::Active{}},
                      "Resolve this model's saved transfer before starting another copy."},
        StartGateCase{"PausedJob", false, false, false, DownloadState{DownloadState::Paused{}}, startGateExisting},
        StartGateCase{"AwaitingDestination", false, false, false, DownloadState{DownloadState::AwaitingDestination{}},
                      startGateExisting},
        StartGateCase{"ResolvingIndex", false, false, false, DownloadState{DownloadState::ResolvingIndex{}},
                      startGateExisting},
        StartGateCase{"InterruptedJobDoesNotBlock", false, false, false,
                      DownloadState{DownloadState::Interrupted{{}, {InterruptionReason::Network{}}}}, std::nullopt},
        StartGateCase{"ReadyJobDoesNotBlock", false, false, false, DownloadState{DownloadState::Ready{}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
