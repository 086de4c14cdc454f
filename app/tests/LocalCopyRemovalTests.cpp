// The removal rules of a local model copy, in order, and the sentence of a finished removal.
#include <gtest/gtest.h>

#include "app/orchestration/LocalCopyRemoval.hpp"
#include "app/testing/DownloadControllerHarness.hpp"
#include "display-text/CVFormat.hpp"

namespace corvane {
namespace {

using testing::DownloadControllerHarness;

// Sets up obstacles to removing a local model copy and checks the exact sentence that
// localCopyRemovalBlocker returns, where no value means that the copy may go. Each rule case
// arranges a fresh RemovalWorld, whose blocker() then builds the situation from whatever the world
// holds at that moment, so the arranging has to come first. The helpers default to one shared
// model id, which ties an obstacle to the copy under test unless a case names another model. A
// second table passes removal receipts to localCopyRemovalOutcomeText and compares the whole
// finished sentence.
const ModelID removalModel{"test-model"};

// Passing std::nullopt as the model gives an unidentified folder; leaving the argument out gives a
// copy of the shared test model.
DiscoveredArtifact removalCopy(const std::string& root, std::optional<ModelID> model = removalModel) {
    DiscoveredArtifact copy;
    copy.rootPath = root;
    copy.model = std::move(model);
    return copy;
}

// A new world holds no obstacle: the optionals are empty, recovering is false and the collections
// have no entries. The harness is declared first and so destroyed last, after the controllers in
// drafts and jobs that were made from its manager and environment.
struct RemovalWorld {
    DownloadControllerHarness harness;
    std::optional<DiscoveredArtifact> inFlight;
    std::optional<std::string> verifying;
    std::optional<ModelID> responding;
    bool recovering = false;
    std::vector<DownloadRecoveryIssue> issues;
    std::map<ModelID, std::shared_ptr<DownloadController>> drafts;
    LiveDownloadJobs jobs;
    PendingRestoredDownloads pending;
    std::optional<std::string> storageProblem;

    // The situation is filled by position, so the order of these values has to follow the fields
    // of LocalCopyRemovalSituation. The storage check ignores the copy it is given and answers
    // with storageProblem, which makes a set problem apply to whichever copy is asked about.
    std::optional<std::string> blocker(const DiscoveredArtifact& copy) {
        const LocalCopyRemovalSituation situation{inFlight, verifying, responding, recovering, issues, drafts, jobs,
                                                  pending,  [this](const DiscoveredArtifact&) { return storageProblem; }};
        return localCopyRemovalBlocker(situation, copy);
    }
    // Makes a controller for a catalog entry that has just its model id filled in, then puts it
    // straight into the wanted state, so a case needs no transfer to reach Paused or Interrupted.
    std::shared_ptr<DownloadController> controller(DownloadState state, const ModelID& model = removalModel) {
        CatalogEntry entry;
        entry.descriptor.id = model;
        auto made = DownloadController::make(entry, harness.manager, harness.environment());
        made->setState(std::move(state));
        return made;
    }
    // Every call draws a random job id and uses it as the map key too, so repeated calls add
    // records instead of replacing one. The lifecycle state goes into the summary, while the
    // record's state receives the job id and the plan's model.
    void addPending(JobState state, const ModelID& model = removalModel) {
        PendingRestoredDownload record;
        record.state.job = DownloadJobID::random();
        record.state.plan.model = model;
        record.summary.state = state;
        pending[record.state.job] = record;
    }
};

// Shared by the cases for an interrupted draft, a draft awaiting its destination, a paused live
// job and a paused pending record: one sentence covers these unfinished transfers wherever they
// are held.
const std::string removalTransfer = "Pause is resumable; cancel or finish this model's transfer before removing its files.";

// The name becomes the suffix of the generated test name, so it must be unique in the table and
// made of letters, digits or underscores. An expected value of std::nullopt means that nothing
// blocks the removal.
struct RemovalRuleCase {
    const char* name;
    std::function<void(RemovalWorld&)> arrange;
    DiscoveredArtifact copy;
    std::optional<std::string> expected;
};

class LocalCopyRemovalRules : public ::testing::TestWithParam<RemovalRuleCase> {};

TEST_P(LocalCopyRemovalRules, FirstApplyingRuleGivesTheSentence) {
    RemovalWorld world;
    GetParam().arrange(world);
    EXPECT_EQ(world.blocker(GetParam().copy), GetParam().expected);
}

// A removal or verification under way blocks whichever copy it concerns, and the root path decides
// the wording: "/m/a" is this copy, "/m/b" another one. A response is matched by model instead, so
// one on "other" does not block. The unidentified folder case raises two obstacles at once to fix
// their order. The storage case expects the fixed sentence, without the text of the underlying
// problem.
INSTANTIATE_TEST_SUITE_P(
    Rules, LocalCopyRemovalRules,
    ::testing::Values(
        RemovalRuleCase{"NothingInTheWay", [](RemovalWorld&) {}, removalCopy("/m/a"), std::nullopt},
        RemovalRuleCase{"UnidentifiedFolderComesFirst", [](RemovalWorld& w) { w.inFlight = removalCopy("/m/b"); },
                        removalCopy("/m/a", std::nullopt), "This folder is not identified as a supported model copy."},
        RemovalRuleCase{"ThisCopyBeingRemoved", [](RemovalWorld& w) { w.inFlight = removalCopy("/m/a"); },
                        removalCopy("/m/a"), "This copy is being removed."},
        RemovalRuleCase{"AnotherCopyBeingRemoved", [](RemovalWorld& w) { w.inFlight = removalCopy("/m/b"); },
                        removalCopy("/m/a"), "Wait for the current model removal to finish."},
        RemovalRuleCase{"ThisCopyVerifying", [](RemovalWorld& w) { w.verifying = "/m/a"; }, removalCopy("/m/a"),
                        "Cancel or finish verification before removing this copy."},
        RemovalRuleCase{"AnotherCopyVerifying", [](RemovalWorld& w) { w.verifying = "/m/b"; }, removalCopy("/m/a"),
                        "Wait for the current verification to finish."},
        RemovalRuleCase{"ResponseOnThisModel", [](RemovalWorld& w) { w.responding = removalModel; }, removalCopy("/m/a"),
                        "Stop the response before removing the model files it may be reading."},
        RemovalRuleCase{"ResponseOnAnotherModel", [](RemovalWorld& w) { w.responding = ModelID{"other"}; },
                        removalCopy("/m/a"), std::nullopt},
        RemovalRuleCase{"RestoringDownloads", [](RemovalWorld& w) { w.recovering = true; }, removalCopy("/m/a"),
                        "Wait for saved downloads to finish restoring."},
        RemovalRuleCase{"RecoveryIssueOfTheModel",
                        [](RemovalWorld& w) { w.issues.push_back({DownloadJobID::random(), removalModel, "/m", "r"}); },
                        removalCopy("/m/a"), "Resolve this model's saved download before removing a local copy."},
        RemovalRuleCase{"DraftInterrupted",
                        [](RemovalWorld& w) {
                            w.drafts[removalModel] =
                                w.controller(DownloadState{DownloadState::Interrupted{{}, {InterruptionReason::Network{}}}});
                        },
                        removalCopy("/m/a"), removalTransfer},
        RemovalRuleCase{"DraftAwaitingDestination",
                        [](RemovalWorld& w) {
                            w.drafts[removalModel] = w.controller(DownloadState{DownloadState::AwaitingDestination{}});
                        },
                        removalCopy("/m/a"), removalTransfer},
        RemovalRuleCase{"DraftReadyOrFailedDoesNotBlock",
                        [](RemovalWorld& w) {
                            // Drafts and live jobs are separate collections, so one harmless state
                            // is put in each: Ready in drafts, failed in jobs. The single empty
                            // result then covers both.
                            w.drafts[removalModel] = w.controller(DownloadState{DownloadState::Ready{}});
                            w.jobs[DownloadJobID::random()] =
                                w.controller(DownloadState::failedUnavailable("gone"));
                        },
                        removalCopy("/m/a"), std::nullopt},
        RemovalRuleCase{"LiveJobPaused",
                        [](RemovalWorld& w) {
                            // Live jobs are keyed by job id, not by model as drafts are, so the
                            // random key says nothing about the copy; the link is the model id in
                            // the controller's catalog entry.
                            w.jobs[DownloadJobID::random()] = w.controller(DownloadState{DownloadState::Paused{}});
                        },
                        removalCopy("/m/a"), removalTransfer},
        RemovalRuleCase{"LiveJobOfAnotherModel",
                        [](RemovalWorld& w) {
                            // Even an Active transfer does not block when it belongs to a
                            // different model.
                            w.jobs[DownloadJobID::random()] = w.controller(DownloadState{DownloadState::Active{}}, ModelID{"other"});
                        },
                        removalCopy("/m/a"), std::nullopt},
        RemovalRuleCase{"PendingPaused", [](RemovalWorld& w) { w.addPending(JobState::paused); }, removalCopy("/m/a"),
                        removalTransfer},
        RemovalRuleCase{"PendingFinishedFailedCancelledDoNotBlock",
                        [](RemovalWorld& w) {
                            w.addPending(JobState::finished);
                            w.addPending(JobState::failed);
                            w.addPending(JobState::cancelled);
                        },
                        removalCopy("/m/a"), std::nullopt},
        RemovalRuleCase{"StorageProblemShowsTheFixedSentence",
                        [](RemovalWorld& w) { w.storageProblem = "the location is not mounted"; }, removalCopy("/m/a"),
                        "Reconnect or re-add the storage location before removing this copy."}),
    [](const auto& info) { return std::string(info.param.name); });

// The receipts in the table are written as path, number of entries, number of bytes. A problem,
// when present, is the cleanup trouble to be appended after the removal sentence.
struct RemovalOutcomeCase {
    const char* name;
    ArtifactRemovalReceipt receipt;
    std::optional<std::string> problem;
    std::string expected;
};

class LocalCopyRemovalOutcome : public ::testing::TestWithParam<RemovalOutcomeCase> {};

TEST_P(LocalCopyRemovalOutcome, ReadsAsASentence) {
    EXPECT_EQ(localCopyRemovalOutcomeText(GetParam().receipt, GetParam().problem), GetParam().expected);
}

// A byte count of 0 reads as "not measured" rather than as a size. The largest unsigned 64-bit
// entry count, 2^64 - 1, is shown as 2^63 - 1, the signed maximum. Sizes are expected through
// CVFormat::bytes, so a change to its formatting does not break these cases, whereas the digit
// grouping of the item count is spelled out.
INSTANTIATE_TEST_SUITE_P(
    Outcome, LocalCopyRemovalOutcome,
    ::testing::Values(
        RemovalOutcomeCase{"ZeroBytesNotMeasured", {"/m", 1, 0}, std::nullopt, "Removed not measured in 1 items."},
        RemovalOutcomeCase{"GroupedEntries", {"/m", 12345, 2'000'000}, std::nullopt,
                           "Removed " + CVFormat::bytes(2'000'000) + " in 12,345 items."},
        RemovalOutcomeCase{"EntriesCappedAtSignedMaximum", {"/m", std::numeric_limits<std::uint64_t>::max(), 1},
                           std::nullopt,
                           "Removed " + CVFormat::bytes(1) + " in 9,223,372,036,854,775,807 items."},
        RemovalOutcomeCase{"CleanupProblemAppended", {"/m", 3, 0}, "saved jobs could not be listed: denied",
                           "Removed not measured in 3 items. The files are gone, but saved download cleanup needs "
                           "attention: saved jobs could not be listed: denied"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
