// The downloads page without a window: each transfer's status content and action row by state and
// kept files, the empty-state rule, the restore status items and the forget confirmation.
#include <gtest/gtest.h>

#include "ui/downloads/DownloadsPageModel.hpp"
#include "ui/testing/DownloadsPageFake.hpp"

namespace corvane {
namespace {

// filesDone counts finished files, while the page names the one in progress: 2 done of 120 reads
// "file 3 of 120". The rate defaults to 0 for snapshots where speed does not matter.
ProgressSnapshot pageSnapshot(std::uint64_t verified, std::uint64_t total, std::int64_t filesDone,
                              std::int64_t filesTotal, double rate = 0) {
    ProgressSnapshot snapshot;
    snapshot.verifiedBytes = verified;
    snapshot.totalBytes = total;
    snapshot.filesDone = filesDone;
    snapshot.filesTotal = filesTotal;
    snapshot.bytesPerSecond = rate;
    return snapshot;
}

// The path and declared size given here are fallbacks: a controller's path replaces the first, and
// a snapshot's total is used ahead of the second. Each call draws a new random job.
TransferPresentation pagePresentation(DownloadState state, std::uint64_t declared = 3'000'000'000,
                                      bool catalog = true) {
    TransferPresentation presentation;
    presentation.job = DownloadJobID::random();
    presentation.model = ModelID{"tiny"};
    presentation.displayName = "Tiny Model";
    presentation.destinationPath = "/media/disk/Tiny";
    presentation.declaredBytes = declared;
    presentation.state = std::move(state);
    presentation.hasCatalogEntry = catalog;
    return presentation;
}

// The last value is the kept bytes, shown as 1.50 GB. It differs from the 1.00 GB verified in the
// snapshot below, so a test can tell which of the two was used.
const KeptFilesSummary pageKept{KeptFilesSummary::Kept{2, 1, 1'500'000'000}};
const KeptFilesSummary pageNothing{KeptFilesSummary::NothingLeft{}};

TEST(DownloadsPageStatus, BlockByState) {
    struct Case {
        const char* name;
        DownloadState state;
        KeptFilesSummary summary;
        // Set to 1 where a snapshot supplies the total, so that "of 3.00 GB" can come only from
        // the snapshot.
        std::uint64_t declared;
        std::optional<std::string> headline;
        std::optional<std::string> detail;
        std::optional<std::string> meta;
        std::optional<double> fraction;
        // This flag and the next two say only whether the part is present; the wording of notes
        // and cards is checked in CardsNotesAndPath.
        bool note;
        bool card;
        bool block;
    };
    // Gives a fraction of 1,000,000,000 / 3,000,000,000, or one third.
    const auto snapshot = pageSnapshot(1'000'000'000, 3'000'000'000, 2, 120, 25'000'000);
    // An interrupted transfer is measured by its kept files, 1.5 of 3 GB or 0.5, and not by the
    // snapshot's verified bytes. A failed one has no snapshot and is measured against the declared
    // size; with 0 declared the fraction is 0.0, so a zero total must not be divided by. A
    // cancelled transfer with nothing left shows no amount, even though its snapshot had verified
    // 1 GB.
    const std::vector<Case> cases = {
        {"active", DownloadState{DownloadState::Active{snapshot}}, pageNothing, 1, "1.00 GB", "of 3.00 GB",
         "25 MB/s, file 3 of 120", 1.0 / 3.0, false, false, true},
        {"paused shows no rate", DownloadState{DownloadState::Paused{snapshot}}, pageNothing, 1, "1.00 GB",
         "of 3.00 GB", "file 3 of 120", 1.0 / 3.0, false, false, true},
        {"interrupted with kept files",
         DownloadState{DownloadState::Interrupted{snapshot, {InterruptionReason::Network{}}}}, pageKept, 1, "1.50 GB",
         "of 3.00 GB", std::nullopt, 0.5, true, false, true},
        {"cancelled with nothing left", DownloadState{DownloadState::Cancelled{snapshot}}, pageNothing, 1, std::nullopt,
         std::nullopt, std::nullopt, std::nullopt, false, false, true},
        {"ready", DownloadState{DownloadState::Ready{2'000'000'000, 1234}}, pageNothing, 1, "2.00 GB", "on the drive",
         "1,234 planned files checked", 1.0, false, false, true},
        {"incomplete: card only", DownloadState{DownloadState::Incomplete{1, 0}}, pageNothing, 1, std::nullopt,
         std::nullopt, std::nullopt, std::nullopt, false, true, false},
        {"failed measures against declared",
         DownloadState{DownloadState::Failed{StorageCoreError::invalidArgument("x")}}, pageKept, 3'000'000'000,
         "1.50 GB", "of 3.00 GB", std::nullopt, 0.5, false, true, true},
        {"failed with nothing declared", DownloadState{DownloadState::Failed{StorageCoreError::invalidArgument("x")}},
         pageKept, 0, "1.50 GB", "of 0 MB", std::nullopt, 0.0, false, true, true},
        {"not started, nothing declared", DownloadState{DownloadState::NotStarted{}}, pageNothing, 0, "not published",
         "to download", std::nullopt, std::nullopt, false, false, true},
    };
    for (const auto& c : cases) {
        const auto status =
            TransferPresentationText::status(pagePresentation(c.state, c.declared), std::nullopt, c.summary);
        EXPECT_EQ(status.note.has_value(), c.note) << c.name;
        EXPECT_EQ(status.card.has_value(), c.card) << c.name;
        // Fatal because the lines below dereference the block whenever there is one.
        ASSERT_EQ(status.block.has_value(), c.block) << c.name;
        // The incomplete state has a card but no block, so there is nothing further to compare.
        if (!status.block) continue;
        EXPECT_EQ(status.block->headline, c.headline) << c.name;
        EXPECT_EQ(status.block->headlineDetail, c.detail) << c.name;
        // A case whose meta is nullopt leaves the block's meta unchecked; it does not claim that
        // the meta is absent.
        if (c.meta) {
            EXPECT_EQ(status.block->meta, c.meta) << c.name;
        }
        // Both sides must agree on having a fraction before either is dereferenced. The comparison
        // then allows a small tolerance because one third has no exact binary form.
        ASSERT_EQ(status.block->fraction.has_value(), c.fraction.has_value()) << c.name;
        if (c.fraction) {
            EXPECT_NEAR(*status.block->fraction, *c.fraction, 1e-9) << c.name;
        }
        // No controller path is passed in, so the presentation's own destination shows.
        EXPECT_EQ(status.block->path, "/media/disk/Tiny") << c.name;
    }
}

TEST(DownloadsPageStatus, CardsNotesAndPath) {
    // Returns the card by value, since the status it belongs to is a temporary that ends with the
    // statement. value() throws when there is no card, which fails the test at once.
    const auto incomplete = [](std::int64_t files, std::uint64_t bytes) {
        return TransferPresentationText::status(
                   pagePresentation(DownloadState{DownloadState::Incomplete{files, bytes}}), std::nullopt, pageNothing)
            .card.value();
    };
    EXPECT_EQ(incomplete(1, 0).headline, "1 file did not verify.");
    EXPECT_EQ(incomplete(1, 0).namedError, "verificationIncomplete(pathsToRefetch: 1)");
    // Zero bytes here means the amount is unknown, so the text is "not measured" and not a size of
    // zero.
    EXPECT_EQ(incomplete(1, 0).numbers,
              (std::vector<std::pair<std::string, std::string>>{{"data to re-fetch", "not measured"}}));
    EXPECT_EQ(incomplete(2, 5'000'000).headline, "2 files did not verify.");
    // Only a count of exactly 1 takes the singular "file"; zero is plural like 2.
    EXPECT_EQ(incomplete(0, 1).headline, "0 files did not verify.");

    // The presentation carries "/media/disk/Tiny" and the controller passes another path, so the
    // check below can tell which one the block took.
    const auto interrupted = TransferPresentationText::status(
        pagePresentation(DownloadState{DownloadState::Interrupted{{}, {InterruptionReason::Network{}}}}),
        "/controller/path", pageNothing);
    ASSERT_TRUE(interrupted.note);
    EXPECT_EQ(interrupted.note->title, "Interrupted — The network went away.");
    EXPECT_EQ(interrupted.block->path, "/controller/path") << "the controller's path wins";

    // The last argument removes the catalog entry. The kept files still give a block, but without
    // links.
    const auto cancelled = TransferPresentationText::status(
        pagePresentation(DownloadState{DownloadState::Cancelled{}}, 1, false), std::nullopt, pageKept);
    EXPECT_FALSE(cancelled.block->sentence) << "no visible sentence";
    EXPECT_TRUE(cancelled.block->accessibilitySummary) << "but a spoken one";
    EXPECT_FALSE(cancelled.block->hasLinks) << "no links without a catalog entry";
}

TEST(DownloadsPageActions, RowByStateAndKeptFiles) {
    struct Case {
        const char* name;
        DownloadState state;
        // False means no controller manages the transfer. The row is then empty whatever the
        // state, as an active transfer shows.
        bool controller;
        // Without a catalog entry the continue action is left out altogether instead of being
        // disabled, and only the forget action remains.
        bool catalog;
        KeptFilesSummary summary;
        bool canForget;
        std::vector<std::string> titles;
        // Runs parallel to titles, with one flag per action in the same order.
        std::vector<bool> enabled;
    };
    // Most cases keep this one state and vary the kept files, because for a cancelled transfer it
    // is the summary that decides the first action.
    const DownloadState cancelled{DownloadState::Cancelled{}};
    // A cancelled transfer continues if files were kept or might have been. An unreadable folder
    // leaves that action enabled, while a disconnected drive or an unfinished count only disables
    // it. "Download…" is for a transfer that never reached a drive, and "Download again…" for one
    // with nothing left. Forgetting stays enabled throughout. Ready and incomplete transfers have
    // no actions in this row.
    const std::vector<Case> cases = {
        {"active",
         DownloadState{DownloadState::Active{}},
         true,
         true,
         pageNothing,
         false,
         {"Pause", "Cancel"},
         {true, true}},
        {"paused",
         DownloadState{DownloadState::Paused{}},
         true,
         true,
         pageNothing,
         false,
         {"Resume", "Cancel"},
         {true, true}},
        {"verifying",
         DownloadState{DownloadState::Verifying{{VerificationPhase::FileDigests{}}, {}}},
         true,
         true,
         pageNothing,
         false,
         {"Cancel verification"},
         {true}},
        {"no controller", DownloadState{DownloadState::Active{}}, false, true, pageNothing, false, {}, {}},
        {"kept files",
         cancelled,
         true,
         true,
         pageKept,
         true,
         {"Continue with kept files…", "Forget this transfer"},
         {true, true}},
        {"folder unreadable",
         cancelled,
         true,
         true,
         KeptFilesSummary{KeptFilesSummary::FolderUnreadable{"x"}},
         true,
         {"Continue with kept files…", "Forget this transfer"},
         {true, true}},
        {"drive not connected",
         cancelled,
         true,
         true,
         KeptFilesSummary{KeptFilesSummary::DriveNotConnected{"D"}},
         true,
         {"Continue with kept files…", "Forget this transfer"},
         {false, true}},
        {"still counting",
         cancelled,
         true,
         true,
         KeptFilesSummary{KeptFilesSummary::Checking{}},
         true,
         {"Continue with kept files…", "Forget this transfer"},
         {false, true}},
        {"never reached a drive",
         cancelled,
         true,
         true,
         KeptFilesSummary{KeptFilesSummary::NeverReachedDrive{}},
         true,
         {"Download…", "Forget this transfer"},
         {true, true}},
        {"nothing left",
         cancelled,
         true,
         true,
         pageNothing,
         true,
         {"Download again…", "Forget this transfer"},
         {true, true}},
        {"no catalog entry", cancelled, true, false, pageKept, true, {"Forget this transfer"}, {true}},
        {"ready", DownloadState{DownloadState::Ready{}}, true, true, pageNothing, false, {}, {}},
        {"incomplete", DownloadState{DownloadState::Incomplete{}}, true, true, pageNothing, false, {}, {}},
    };
    for (const auto& c : cases) {
        const auto actions = TransferPresentationText::actions(pagePresentation(c.state, 1, c.catalog), c.controller,
                                                               c.summary, c.canForget);
        // Collecting titles and flags first means that a missing, extra or reordered action shows
        // up as one vector mismatch, with no indexing past the end.
        std::vector<std::string> titles;
        std::vector<bool> enabled;
        for (const auto& action : actions) {
            titles.push_back(action.title);
            enabled.push_back(action.enabled);
        }
        EXPECT_EQ(titles, c.titles) << c.name;
        EXPECT_EQ(enabled, c.enabled) << c.name;
    }
}

TEST(DownloadsPageModel, EmptyStateRule) {
    struct Case {
        const char* name;
        // Changes a fresh fake for its own case, so each case tests one reason on its own for the
        // page not to be empty.
        std::function<void(DownloadsPageFake&)> seed;
        bool empty;
    };
    // Besides a transfer, a running or owed restore, an error or a recovery issue each rules out
    // the empty state, because each gives the page something to report.
    const std::vector<Case> cases = {
        {"nothing at all", [](DownloadsPageFake&) {}, true},
        {"a transfer", [](DownloadsPageFake& f) { f.listed = {pagePresentation(DownloadState{})}; }, false},
        {"restoring", [](DownloadsPageFake& f) { f.recovering = true; }, false},
        {"setup error", [](DownloadsPageFake& f) { f.setupError = "x"; }, false},
        {"service error", [](DownloadsPageFake& f) { f.serviceError = "x"; }, false},
        {"recovery issue",
         [](DownloadsPageFake& f) {
             f.issues = {{DownloadJobID::random(), std::nullopt, "", "r"}};
         },
         false},
        {"restore owed",
         [](DownloadsPageFake& f) {
             // A restore is owed only when both hold: the source restores at all and has not
             // completed it. The next case sets only the first flag, leaves completion at the
             // fake's default, and is empty.
             f.restores = true;
             f.restoreCompleted = false;
         },
         false},
        {"restore done", [](DownloadsPageFake& f) { f.restores = true; }, true},
    };
    for (const auto& c : cases) {
        auto fake = std::make_shared<DownloadsPageFake>();
        c.seed(*fake);
        EXPECT_EQ(DownloadsPageModel(fake).showsEmptyState(), c.empty) << c.name;
    }
}

TEST(DownloadsPageModel, RestoreItemsInOrder) {
    auto fake = std::make_shared<DownloadsPageFake>();
    fake->setupError = "store";
    fake->serviceError = "records";
    // One issue has an empty destination and the other a path, to cover both forms of the message.
    // The first says only "The job", the second "The job at /media/x".
    fake->issues = {{DownloadJobID::random(), std::nullopt, "", "unreadable"},
                    {DownloadJobID::random(), std::nullopt, "/media/x", "gone"}};
    fake->restores = true;
    fake->restoreCompleted = false;
    DownloadsPageModel model(fake);
    const auto items = model.restoreItems();
    // One item for the setup error, one for the service error, two for the issues in listed order
    // and one retry at the end. It is fatal because the checks below index up to 4.
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].headline, "Downloads are unavailable.");
    EXPECT_EQ(items[1].headline, "Saved downloads need attention.");
    EXPECT_EQ(items[2].message, "The job remains stopped.");
    EXPECT_EQ(items[3].message, "The job at /media/x remains stopped.");
    EXPECT_EQ(items[3].detail, "gone");
    EXPECT_EQ(items[4].kind, DownloadsRestoreItem::Kind::retry);
    fake->recovering = true;
    // The same model gives a new answer after the fake changes, so the items are worked out on
    // each call. The four errors and issues stay; only the retry item goes.
    EXPECT_EQ(model.restoreItems().size(), 4u) << "no retry while a restore runs";
}

// Forgetting the last transfer when its record stays: the warning keeps the page up.
TEST(DownloadsPageModel, ForgetKeepsItsWarningVisible) {
    auto fake = std::make_shared<DownloadsPageFake>();
    auto presentation = pagePresentation(DownloadState{DownloadState::Cancelled{}});
    fake->listed = {presentation};
    // Keyed by the job of the listed presentation, so that the model can match the controller's
    // facts to the transfer.
    fake->controllers[presentation.job] =
        TransferControllerFacts{std::nullopt, "/media/disk/Tiny", std::nullopt, std::nullopt};
    DownloadsPageModel model(fake);
    // Held by value, so sections[0] can still be passed to perform after the transfer has been
    // forgotten.
    const auto sections = model.sections();
    ASSERT_EQ(sections.size(), 1u);
    // Only records the request, as pendingForget shows next. The source is not asked to forget
    // anything until confirmForget.
    model.perform(sections[0], TransferActionKind::forget);
    EXPECT_EQ(model.pendingForget(), presentation.job);
    EXPECT_EQ(model.forgetMessage().rfind("Destination: /media/disk/Tiny\n\n", 0), 0u);
    // Must be set before confirmForget, which takes the source's answer as the warning to show.
    fake->forgetAnswer = "job " + presentation.job.text() + ": the record could not be removed";
    model.confirmForget();
    EXPECT_FALSE(model.pendingForget());
    // The warning alone has to hold off the empty state; otherwise the user would never learn that
    // the record is still there.
    EXPECT_FALSE(model.showsEmptyState());
    ASSERT_FALSE(model.restoreItems().empty());
    // The warning is added after any other restore items and shows the source's text unchanged.
    EXPECT_EQ(model.restoreItems().back().message, *fake->forgetAnswer);

    // Continuing does not start the transfer directly. It raises a request to confirm the
    // destination, filled in with the earlier path and the model from the section.
    model.perform(sections[0], TransferActionKind::continueTransfer);
    ASSERT_TRUE(model.destinationRequest());
    EXPECT_EQ(model.destinationRequest()->destination, "/media/disk/Tiny");
    EXPECT_EQ(model.destinationRequest()->model, ModelID{"tiny"});
}

}  // namespace
}  // namespace corvane
