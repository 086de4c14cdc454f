// The download detail page: which transfers are listed and may be forgotten, the forget
// confirmation and its warning, the index compared with the tree, and the page offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QStringListModel>
#include <QTest>
#include <QToolButton>

#include "ui/downloads/DownloadDetailView.hpp"
#include "ui/testing/DownloadDetailFake.hpp"

namespace corvane {
namespace {

// Produces payloadFiles + 1 files: one metadata file at position 0, then payload files of
// 1,000,000 bytes each. detailPlan(3) therefore has 4 files in the tree, 3 of them payload with
// 3,000,000 bytes, which is what IndexVersusTree compares its index claims with.
std::shared_ptr<const DownloadPlan> detailPlan(std::size_t payloadFiles,
                                               std::optional<IndexClaim> index = std::nullopt) {
    // The trailing false is the payload flag. It keeps index.json out of the payload count and
    // bytes while it still counts toward the tree.
    std::vector<RepoFile> files{RepoFile{"index.json", 100, FileDigest::gitBlobSHA1("aa"), false}};
    for (std::size_t i = 0; i < payloadFiles; ++i)
        files.push_back(RepoFile{"layers/" + std::to_string(i) + "/w.bin", 1'000'000, FileDigest::sha256("bb"), true});
    // The revision is 40 lowercase hex characters, the form that counts as an exact version.
    return std::make_shared<const DownloadPlan>(
        DownloadPlan::make(ModelID{"tiny"}, {"acme/Tiny", std::string(40, 'c')}, std::move(files), index));
}

// Each call draws a fresh random job ID, so a test must read the ID back from the listed entry
// instead of predicting it. A null plan is what makes the page say "No plan yet."; a destination
// of nullopt makes the forget message say "not recorded".
DownloadTransferSummary detailTransfer(DownloadState state, std::optional<std::string> destination,
                                       std::shared_ptr<const DownloadPlan> plan = nullptr) {
    DownloadTransferSummary transfer;
    transfer.job = DownloadJobID::random();
    transfer.state = std::move(state);
    transfer.destinationPath = std::move(destination);
    transfer.plan = std::move(plan);
    return transfer;
}

// Shared by many tests and passed by value into detailTransfer, which moves from its own copy, so
// these stay unchanged.
const DownloadState detailCancelled{DownloadState::Cancelled{}};
const DownloadState detailActive{DownloadState::Active{}};

TEST(DownloadDetailModel, RowsAndForgetLinks) {
    struct Case {
        const char* name;
        std::vector<DownloadState> states;
        // When set, the job of the first listed transfer is cleared after it is built, because
        // detailTransfer gives each transfer one.
        bool firstHasNoJob;
        std::size_t rows;
        // Holds one flag per resulting row, not per state, and must be as long as rows because the
        // loop indexes both with the same i.
        std::vector<bool> forgetLinks;
    };
    // In the last case three transfers are listed and the jobless first one is dropped. Both
    // remaining rows are cancelled and neither is the shown transfer, so both offer the link. In
    // the second case the first row is the shown one and offers none, although it is cancelled
    // too.
    const std::vector<Case> cases = {
        {"one transfer: no section", {detailCancelled}, false, 0, {}},
        {"shown transfer never offers forget", {detailCancelled, detailCancelled}, false, 2, {false, true}},
        {"a running transfer cannot be forgotten", {detailCancelled, detailActive}, false, 2, {false, false}},
        {"a controller without a job gives no row",
         {detailActive, detailCancelled, detailCancelled},
         true,
         2,
         {true, true}},
    };
    for (const auto& c : cases) {
        auto source = std::make_shared<DownloadDetailFake>();
        for (const auto& state : c.states) source->listed.push_back(detailTransfer(state, "/m"));
        // front() needs a listed transfer, so a case that sets this flag must have at least one
        // state.
        if (c.firstHasNoJob) source->listed.front().job.reset();
        DownloadDetailModel model(ModelID{"tiny"}, source);
        const auto rows = model.transferRows();
        // Has to be fatal, since the loop below indexes forgetLinks by row. It ends the whole
        // test, so later cases do not run after a mismatch.
        ASSERT_EQ(rows.size(), c.rows) << c.name;
        for (std::size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(model.offersForget(rows[i]), c.forgetLinks[i]) << c.name;
    }
}

TEST(DownloadDetailModel, ForgetConfirmation) {
    auto source = std::make_shared<DownloadDetailFake>();
    // The second transfer has no destination, so the message must come from the requested job and
    // not from the first entry, which has "/models/a".
    source->listed = {detailTransfer(detailActive, "/models/a"), detailTransfer(detailCancelled, std::nullopt)};
    DownloadDetailModel model(ModelID{"tiny"}, source);
    // A copy, not a reference: the later push_back on listed may reallocate and would leave a
    // reference dangling.
    const auto job = *source->listed[1].job;
    model.requestForget(job);
    EXPECT_EQ(model.forgetMessage(),
              "Destination: not recorded\n\nThis removes Corvane's record of the transfer. Files on the drive are "
              "not touched.");
    // Starts out holding the job so that the check below fails both when the request is still
    // pending during the work and when the callback never runs.
    std::optional<DownloadJobID> pendingDuringForget = job;
    // Runs inside confirmForget, which is the only moment that shows whether the request was
    // cleared before or after the source did its work. It captures locals by reference, so it must
    // not be called after this test ends.
    source->onForget = [&] { pendingDuringForget = model.pendingForget(); };
    source->forgetAnswer = "job " + job.text() + ": the record could not be removed";
    model.confirmForget();
    EXPECT_FALSE(pendingDuringForget) << "the request is cleared before the work";
    EXPECT_EQ(model.forgetWarning(), "job " + job.text() + ": the record could not be removed");
    // A later clean forget clears the warning.
    source->listed.push_back(detailTransfer(detailCancelled, "/x"));
    // The ID comes from back() because the transfer just appended has its own random job.
    model.requestForget(*source->listed.back().job);
    source->forgetAnswer.reset();
    model.confirmForget();
    EXPECT_FALSE(model.forgetWarning());
    // A cancelled confirmation forgets nothing; a job no longer listed has no destination.
    model.requestForget(DownloadJobID::random());
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with this text.
    EXPECT_EQ(model.forgetMessage().rfind("Destination: not recorded", 0), 0u);
    model.dismissForget();
    // With the request dismissed there is no pending job, so this call must not reach the source.
    model.confirmForget();
    // The two entries are the first job and the one at "/x". The first counts although its forget
    // came back with a warning; the dismissed random job adds nothing.
    EXPECT_EQ(source->forgotten.size(), 2u);
}

TEST(DownloadDetailModel, IndexVersusTree) {
    struct Case {
        const char* name;
        std::optional<IndexClaim> index;
        // True also when there is no index at all, since there is then nothing to contradict the
        // tree. That case still carries a note.
        bool agree;
        std::string declaredCount;
        std::string declaredBytes;
        // Declared minus payload in the tree, with its sign. A claim of 4 files and 4,000,000
        // bytes against 3 and 3,000,000 gives "1 files, 1.00 MB"; a claim of 2 gives "-1 files,
        // -1.00 MB". Without an index the delta is zero, not minus three.
        std::string delta;
        bool notePresent;
    };
    const std::vector<Case> cases = {
        {"no index", std::nullopt, true, "0 files", "not published", "0 files, 0 MB", true},
        {"index agrees", IndexClaim{3, 3'000'000, std::nullopt, std::nullopt}, true, "3 files", "3.00 MB",
         "0 files, 0 MB", false},
        {"index declares one more", IndexClaim{4, 4'000'000, std::nullopt, std::nullopt}, false, "4 files", "4.00 MB",
         "1 files, 1.00 MB", true},
        {"index declares one less", IndexClaim{2, 2'000'000, std::nullopt, std::nullopt}, false, "2 files", "2.00 MB",
         "-1 files, -1.00 MB", true},
    };
    for (const auto& c : cases) {
        const auto facts = DownloadDetailText::indexFacts(*detailPlan(3, c.index));
        EXPECT_EQ(facts.agree, c.agree) << c.name;
        EXPECT_EQ(facts.statusSentence,
                  c.agree ? "They agree." : "They disagree — the declared payload count and bytes are not the tree's.")
            << c.name;
        EXPECT_EQ(facts.declaredCount, c.declaredCount) << c.name;
        EXPECT_EQ(facts.declaredBytes, c.declaredBytes) << c.name;
        // The payload and tree counts come from the plan alone, so they are the same for every
        // claim: 3 payload files, and 4 with index.json.
        EXPECT_EQ(facts.payloadCount, "3 files") << c.name;
        EXPECT_EQ(facts.treeCount, "4 files") << c.name;
        EXPECT_EQ(facts.delta, c.delta) << c.name;
        EXPECT_EQ(facts.note.has_value(), c.notePresent) << c.name;
    }
    EXPECT_EQ(DownloadDetailText::rowHeadline(detailCancelled), "Cancelled");
}

// ---- The page offscreen -------------------------------------------------------------------------

struct DetailPageRig {
    // Shared with the view, so a test can edit the listed transfers after the page is open.
    std::shared_ptr<DownloadDetailFake> source = std::make_shared<DownloadDetailFake>();
    int dismissals = 0;
    // The dismiss callback captures this rig, so the rig must outlive the view. Declaring the rig
    // first in each test ensures that, as locals are destroyed in reverse order.
    std::unique_ptr<DownloadDetailView> open() {
        auto view = std::make_unique<DownloadDetailView>(ModelID{"tiny"}, source, [this] { ++dismissals; });
        view->resize(800, 900);
        view->show();
        return view;
    }
};

TEST(DownloadDetailPage, NoPlanAndStaleCatalog) {
    DetailPageRig rig;
    auto view = rig.open();
    EXPECT_TRUE(view->shownTexts().contains("No plan yet."));
    // isVisibleTo asks whether the list would show if the view did, so the answer does not depend
    // on the state of the window itself.
    EXPECT_FALSE(view->fileList()->isVisibleTo(view.get()));
    auto stale = detailTransfer(detailActive, "/m", detailPlan(2));
    stale.catalogEntryIsStale = true;
    rig.source->listed = {stale};
    // Must follow the edit to listed, so that the refresh finds the stale transfer. The page then
    // shows both the notice and the plan's files.
    rig.source->changed();
    EXPECT_TRUE(view->shownTexts().contains("This plan belongs to an earlier catalog."));
    EXPECT_FALSE(view->shownTexts().contains("No plan yet."));
    EXPECT_TRUE(view->fileList()->isVisibleTo(view.get()));
    QTest::mouseClick(view->backButton(), Qt::LeftButton);
    EXPECT_EQ(rig.dismissals, 1);
}

TEST(DownloadDetailPage, FileListFollowsFilterAndSwitch) {
    DetailPageRig rig;
    rig.source->listed = {detailTransfer(detailActive, "/m", detailPlan(1000))};
    auto view = rig.open();
    // The plan has 1,000 payload files but the list is capped at 300 rows.
    EXPECT_EQ(view->fileRows()->rowCount(), 300);
    EXPECT_TRUE(view->shownTexts().contains("1,001 in the tree"));
    // Counted from the whole tree: 1,001 - 300 = 701. The metadata file hidden by the payload
    // switch is therefore included.
    EXPECT_TRUE(view->shownTexts().contains("701 more not shown."));
    QTest::keyClicks(view->filterField(), "LAYERS/99");
    EXPECT_EQ(view->fileRows()->rowCount(), 11);  // 99 and 990 ... 999
    // keyClicks appends to what is in the field, so the old filter has to go first.
    view->filterField()->clear();
    QTest::keyClicks(view->filterField(), "index.json");
    EXPECT_EQ(view->fileRows()->rowCount(), 0) << "the top-level index is metadata";
    // The switch starts on payload only; this click turns that off and lets the metadata file
    // through the same filter.
    view->payloadSwitch()->click();
    ASSERT_EQ(view->fileRows()->rowCount(), 1);
    EXPECT_TRUE(view->fileRows()->stringList()[0].startsWith("index.json\nMetadata"));
}

TEST(DownloadDetailPage, SelectingAndForgetting) {
    DetailPageRig rig;
    rig.source->listed = {detailTransfer(detailActive, "/models/a", detailPlan(1)),
                          detailTransfer(detailCancelled, "/models/b")};
    auto view = rig.open();
    ASSERT_EQ(view->transferButtons().size(), 2);
    // Two rows but one link, because the first transfer is both the shown one and still active.
    ASSERT_EQ(view->forgetLinks().size(), 1);
    QTest::mouseClick(view->forgetLinks()[0], Qt::LeftButton);
    ASSERT_TRUE(view->forgetDialog());
    EXPECT_EQ(view->forgetDialog()->text(), "Forget this transfer?");
    EXPECT_TRUE(view->forgetDialog()->informativeText().startsWith("Destination: /models/b\n\n"));
    // Return lands on Cancel: nothing is forgotten.
    QTest::keyClick(view->forgetDialog(), Qt::Key_Return);
    EXPECT_TRUE(rig.source->forgotten.empty());
    EXPECT_FALSE(view->model().pendingForget());

    // Forgetting the other transfer while its record cannot be removed: the section goes (one
    // transfer is left) but the warning stays on the page.
    rig.source->forgetAnswer = "job X: the record could not be removed";
    QTest::mouseClick(view->forgetLinks()[0], Qt::LeftButton);
    ASSERT_TRUE(view->model().pendingForget());
    ASSERT_TRUE(view->forgetDialog());
    // front() is only a starting value so the pointer is not null. The loop picks the button by
    // its destructive role, so the test relies on neither button order nor label.
    auto* forget = view->forgetDialog()->buttons().front();
    for (auto* button : view->forgetDialog()->buttons())
        if (view->forgetDialog()->buttonRole(button) == QMessageBox::DestructiveRole) forget = button;
    forget->click();
    // Exactly one, which also confirms that the earlier Return added nothing. The transfer leaves
    // the list even though its record could not be removed.
    EXPECT_EQ(rig.source->forgotten.size(), 1u);
    EXPECT_TRUE(view->transferButtons().isEmpty());
    EXPECT_TRUE(view->shownTexts().contains("job X: the record could not be removed"));

    // Pressing a row selects its transfer.
    rig.source->listed.push_back(detailTransfer(detailCancelled, "/models/c"));
    rig.source->changed();
    // Row 1 is now "/models/c", since "/models/b" was forgotten above.
    QTest::mouseClick(view->transferButtons()[1], Qt::LeftButton);
    ASSERT_EQ(rig.source->selections.size(), 1u);
    EXPECT_EQ(rig.source->selections[0], rig.source->listed[1].job);
    EXPECT_TRUE(view->transferButtons()[1]->isChecked());
    // The first transfer has a plan and the new one has none, so this text can appear only after
    // the page has switched.
    EXPECT_TRUE(view->shownTexts().contains("No plan yet.")) << "the page follows the new selection";
}

}  // namespace
}  // namespace corvane
