// The downloads page offscreen: sections kept in place across progress, the kept-files recount
// rerun only by a status change, actions, the forget confirmation and the destination sheet.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "display-text/CVFormat.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/downloads/DownloadsView.hpp"
#include "ui/page/PageStatus.hpp"
#include "ui/testing/DownloadsPageFake.hpp"

namespace corvane {
namespace {

// Builds one listed transfer in the given state. The job ID is random on every call, so a test
// keeps the returned value and uses its job as the key for controllers, sections and recorded
// calls. The model is the same each time, so two transfers in one list differ by job and state but
// not by model.
TransferPresentation viewPresentation(DownloadState state) {
    TransferPresentation presentation;
    presentation.job = DownloadJobID::random();
    presentation.model = ModelID{"tiny"};
    presentation.displayName = "Tiny Model";
    presentation.destinationPath = "/media/disk/Tiny";
    presentation.declaredBytes = 3'000'000'000;
    presentation.state = std::move(state);
    presentation.hasCatalogEntry = true;
    return presentation;
}

// Joins the view to a fake source and records what the view asks of its surroundings. The
// callbacks handed over in open() capture this rig by pointer, so the rig has to stay where it is
// and outlive the view. The tests declare the rig first, and reverse destruction order then takes
// the view down before it.
struct DownloadsViewRig {
    std::shared_ptr<DownloadsPageFake> source = std::make_shared<DownloadsPageFake>();
    std::vector<TransferDestinationRequest> sheetRequests;
    std::vector<std::string> opened;
    std::function<void()> startSheet;

    std::unique_ptr<DownloadsView> open() {
        DownloadsView::Navigation navigation;
        // Both navigation callbacks write to the same list with different prefixes, so one
        // comparison of the list also shows that the other kind of navigation did not happen.
        navigation.openDetails = [this](const ModelID& model) { opened.push_back("details " + model.rawValue); };
        navigation.openModel = [this](const ModelID& model) { opened.push_back("model " + model.rawValue); };
        auto view = std::make_unique<DownloadsView>(
            source,
            [this](const TransferDestinationRequest& request, std::function<void()> onStarted, QWidget* parent) {
                sheetRequests.push_back(request);
                // Keeping the started callback lets a test play the part of a sheet whose download
                // has begun. It is filled together with sheetRequests, so a test that has checked
                // for one recorded request may call startSheet; calling an empty std::function
                // would throw.
                startSheet = std::move(onStarted);
                // A bare dialog stands in for the real sheet. Its Qt parent owns it, so the rig
                // keeps no pointer to it.
                return new QDialog(parent);
            },
            navigation);
        view->resize(760, 900);
        view->show();
        return view;
    }
};

TEST(DownloadsView, EmptyStateAndPage) {
    DownloadsViewRig rig;
    auto view = rig.open();
    EXPECT_TRUE(view->showsEmptyState());
    // Changing the fake's list does not reach the page by itself. Each test edits the list first
    // and then calls changed(), which makes the view read the source again.
    rig.source->listed = {viewPresentation(DownloadState{DownloadState::Active{}})};
    rig.source->changed();
    EXPECT_FALSE(view->showsEmptyState());
}

TEST(DownloadsView, ProgressUpdatesInPlaceAndStatusChangesRecount) {
    DownloadsViewRig rig;
    auto presentation = viewPresentation(DownloadState{DownloadState::Active{}});
    rig.source->listed = {presentation};
    rig.source->controllers[presentation.job] = {};
    auto view = rig.open();
    // The raw pointer is kept to compare identity later: the same address after many updates means
    // the section widget was updated and not replaced.
    auto* section = view->section(presentation.job);
    ASSERT_NE(section, nullptr);
    // Calls are matched by prefix, and the job ID in the prefix limits the count to this transfer.
    const std::string recount = "keptFiles " + presentation.job.text();
    EXPECT_EQ(rig.source->callsStartingWith(recount), 1) << "the recount runs when the section appears";
    // Every step adds 10,000,000 verified bytes, so event 100 ends at 1,000,000,000 of
    // 3,000,000,000, which the page words as "1.00 GB of 3.00 GB". The state stays Active
    // throughout, so there is no new status to trigger a recount.
    for (int event = 1; event <= 100; ++event) {
        ProgressSnapshot snapshot;
        snapshot.totalBytes = 3'000'000'000;
        snapshot.verifiedBytes = static_cast<std::uint64_t>(event) * 10'000'000;
        // The entry is edited in place to keep its job ID. A new presentation would carry a new
        // random ID and count as another transfer.
        rig.source->listed[0].state = DownloadState{DownloadState::Active{snapshot}};
        rig.source->changed();
    }
    EXPECT_EQ(view->section(presentation.job), section) << "the section is kept, not rebuilt";
    EXPECT_EQ(rig.source->callsStartingWith(recount), 1) << "progress does not rerun the recount";
    EXPECT_TRUE(view->shownTexts().contains("1.00 GB of 3.00 GB"));
    rig.source->listed[0].state = DownloadState{DownloadState::Paused{}};
    rig.source->changed();
    EXPECT_EQ(rig.source->callsStartingWith(recount), 2) << "a new status phrase reruns it";
    EXPECT_EQ(view->section(presentation.job), section);
}

TEST(DownloadsView, ActionsLinksAndOrder) {
    DownloadsViewRig rig;
    // One paused and one active transfer, since the first button depends on the state: it resumes
    // the paused job and pauses the active one.
    auto older = viewPresentation(DownloadState{DownloadState::Paused{}});
    auto newer = viewPresentation(DownloadState{DownloadState::Active{}});
    rig.source->listed = {newer, older};
    rig.source->controllers[older.job] = {};
    rig.source->controllers[newer.job] = {};
    auto view = rig.open();
    auto buttons = view->section(older.job)->actionButtons();
    // The size check is fatal because the next lines index into the list.
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->text(), "Resume");
    buttons[0]->click();
    EXPECT_EQ(rig.source->callsStartingWith("resume " + older.job.text()), 1);
    buttons = view->section(newer.job)->actionButtons();
    buttons[0]->click();
    EXPECT_EQ(rig.source->callsStartingWith("pause " + newer.job.text()), 1);
    // The link is not among the action buttons, so it is found by its text among all push buttons
    // below the section.
    for (auto* link : view->section(newer.job)->findChildren<QPushButton*>())
        if (link->text() == "Transfer details") link->click();
    // Comparing the whole list proves a single navigation, to the details and not to the model.
    EXPECT_EQ(rig.opened, std::vector<std::string>{"details tiny"});
}

// The identity header of every state: the publisher's mark (recognised from the model, its name and
// its catalog repository), the name, the status line in the state's tone with its sentence, and the
// date; the interruption note sits in the attention tone above the kept-files block.
TEST(DownloadsView, TheTransferHeaderAndNoteOfEveryState) {
    using Tone = CVPageStatusTone;
    ProgressSnapshot snapshot;
    snapshot.totalBytes = 3'000'000'000;
    snapshot.verifiedBytes = 1'000'000'000;
    snapshot.filesTotal = 4;
    snapshot.filesDone = 1;
    // One row of the table. sentenceStart is compared only as a prefix, because the full sentence
    // is checked against the page model further down. A noteTitle of nullopt means that the
    // section must show no note at all.
    struct HeaderCase {
        const char* name;
        DownloadState state;
        Tone tone;
        std::string sentenceStart;
        std::optional<std::string> noteTitle;
    };
    // Work under way takes the moving tone, a stopped or faulty transfer that needs a decision
    // takes attention, and cancelled or not yet begun is idle. Of all the rows only the
    // interrupted one expects a note; paused and failed share its tone but have none.
    const std::vector<HeaderCase> cases{
        {"active", DownloadState{DownloadState::Active{snapshot}}, Tone::moving, "", std::nullopt},
        {"paused", DownloadState{DownloadState::Paused{snapshot}}, Tone::attention, "Paused", std::nullopt},
        {"interrupted", DownloadState{DownloadState::Interrupted{snapshot, {InterruptionReason::Network{}}}},
         Tone::attention, "Interrupted \u2014 ", "Interrupted \u2014 The network went away."},
        {"verifying", DownloadState{DownloadState::Verifying{{VerificationPhase::FileDigests{}}, snapshot}},
         Tone::moving, "Checking every downloaded file", std::nullopt},
        {"cancelled", DownloadState{DownloadState::Cancelled{snapshot}}, Tone::idle, "Cancelled. ", std::nullopt},
        {"ready", DownloadState{DownloadState::Ready{3'000'000'000, 4}}, Tone::ready, "Downloaded and checked.",
         std::nullopt},
        {"incomplete", DownloadState{DownloadState::Incomplete{2, 100}}, Tone::attention, "2 files", std::nullopt},
        {"failed", DownloadState{DownloadState::Failed{StorageCoreError::posix("open", "/media/disk", 5)}},
         Tone::attention, "The transfer failed \u2014 ", std::nullopt},
        {"resolving index", DownloadState{DownloadState::ResolvingIndex{}}, Tone::moving, "Preparing the transfer",
         std::nullopt},
        {"not started", DownloadState{DownloadState::NotStarted{}}, Tone::idle, "Nothing has been transferred yet.",
         std::nullopt},
        {"awaiting a destination", DownloadState{DownloadState::AwaitingDestination{}}, Tone::idle,
         "Nothing has been transferred yet.", std::nullopt},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each row keeps sections and recorded calls of one state out of the next.
        DownloadsViewRig rig;
        auto presentation = viewPresentation(c.state);
        presentation.displayName = "K3 Mixture";
        presentation.updatedAt = SystemTime(std::chrono::seconds(1'765'000'000));
        rig.source->listed = {presentation};
        rig.source->controllers[presentation.job] = {};
        // The repository is entered before the view opens, so the mark can already be recognised
        // when the section first appears.
        rig.source->repositories[presentation.model] = "moonshotai/Kimi-K3";
        auto view = rig.open();
        auto* section = view->section(presentation.job);
        ASSERT_NE(section, nullptr);

        auto* mark = section->publisherMark();
        ASSERT_NE(mark, nullptr);
        EXPECT_EQ(mark->identity(), ModelPublisherIdentity::kimi);
        EXPECT_EQ(mark->width(), DownloadTransferSection::markSize);

        auto* status = section->statusLine();
        ASSERT_NE(status, nullptr);
        // The status line splits its speech in two: the accessible name holds the label of the
        // tone, the accessible value the sentence.
        EXPECT_EQ(status->accessibleName(), pageStatusLabel(c.tone));
        const QString sentence = CVAccessibility::value(status);
        EXPECT_TRUE(sentence.startsWith(QString::fromStdString(c.sentenceStart))) << sentence.toStdString();
        // A second page model over the same source gives the expected text, so the view must show
        // the model's sentence unaltered. front() is the right section because the list holds one
        // transfer.
        EXPECT_EQ(sentence.toStdString(), DownloadsPageModel(rig.source).sections().front().header.text);

        const QStringList texts = view->shownTexts();
        EXPECT_TRUE(texts.contains("K3 Mixture"));
        // The expected date goes through the same formatter as the page, so no rendered date is
        // fixed in the test.
        EXPECT_TRUE(texts.contains(QString::fromStdString(CVFormat::dateTime(presentation.updatedAt))));

        auto* note = section->note();
        // This checks both directions, a missing note and an unexpected one. It does not stop the
        // test on failure, hence the double condition before the note is read.
        EXPECT_EQ(note != nullptr, c.noteTitle.has_value());
        if (note && c.noteTitle) {
            // The spoken name joins title and message with a comma. As the title ends in a full
            // stop, the result reads "The network went away., When the network returns, ...".
            EXPECT_EQ(note->accessibleName(),
                      QString::fromStdString(*c.noteTitle) +
                          ", When the network returns, continue using the verified and partial files kept on disk.");
        }
    }

    // Without a catalog repository a model of no known publisher gets the fallback symbol; the
    // mark follows the repository when it appears.
    DownloadsViewRig rig;
    auto presentation = viewPresentation(DownloadState{DownloadState::NotStarted{}});
    rig.source->listed = {presentation};
    auto view = rig.open();
    EXPECT_EQ(view->section(presentation.job)->publisherMark()->identity(), ModelPublisherIdentity::unknown);
    rig.source->repositories[presentation.model] = "deepseek-ai/Tiny";
    rig.source->changed();
    // Section and mark are looked up again after the change, so the check does not depend on the
    // old mark widget surviving.
    EXPECT_EQ(view->section(presentation.job)->publisherMark()->identity(), ModelPublisherIdentity::deepSeek);
}

TEST(DownloadsView, ForgetDialogAndWarning) {
    DownloadsViewRig rig;
    auto presentation = viewPresentation(DownloadState{DownloadState::Cancelled{}});
    rig.source->listed = {presentation};
    rig.source->controllers[presentation.job] =
        TransferControllerFacts{std::nullopt, "/media/disk/Tiny", std::nullopt, std::nullopt};
    auto view = rig.open();
    // Looks the button up anew on each call, so no pointer is held across page updates. The cast
    // on the last return is needed because a lambda's return statements must all deduce the same
    // type.
    const auto forgetButton = [&] {
        for (auto* button : view->section(presentation.job)->actionButtons())
            if (button->text() == "Forget this transfer") return button;
        return static_cast<QPushButton*>(nullptr);
    };
    ASSERT_NE(forgetButton(), nullptr);
    forgetButton()->click();
    ASSERT_TRUE(view->forgetDialog());
    EXPECT_TRUE(view->forgetDialog()->informativeText().startsWith("Destination: /media/disk/Tiny\n\n"));
    // The key goes to the dialog itself and not to a button, so it is the default button that
    // answers.
    QTest::keyClick(view->forgetDialog(), Qt::Key_Return);
    EXPECT_EQ(rig.source->callsStartingWith("forget"), 0) << "Return lands on Cancel";
    EXPECT_FALSE(view->model().pendingForget());

    forgetButton()->click();
    // The answer has to be set before the confirming click, since the fake gives it when the
    // forget call arrives.
    rig.source->forgetAnswer = "job X: the record could not be removed";
    // The confirming button is picked by its role, so its wording can change without touching this
    // test.
    for (auto* button : view->forgetDialog()->buttons())
        if (view->forgetDialog()->buttonRole(button) == QMessageBox::DestructiveRole) button->click();
    // The count covers both dialogs: none from the one dismissed with Return and one from this
    // confirmation.
    EXPECT_EQ(rig.source->callsStartingWith("forget"), 1);
    EXPECT_FALSE(view->showsEmptyState()) << "the warning keeps the page";
    EXPECT_TRUE(view->shownTexts().contains("job X: the record could not be removed"));
}

TEST(DownloadsView, ContinueOpensTheSheetAndStartClosesIt) {
    DownloadsViewRig rig;
    auto presentation = viewPresentation(DownloadState{DownloadState::Cancelled{}});
    rig.source->listed = {presentation};
    rig.source->controllers[presentation.job] = {};
    auto view = rig.open();
    QPushButton* continueButton = nullptr;
    for (auto* button : view->section(presentation.job)->actionButtons())
        if (button->text() == "Download…") continueButton = button;
    ASSERT_NE(continueButton, nullptr);
    continueButton->click();
    ASSERT_EQ(rig.sheetRequests.size(), 1u);
    // The sheet request carries over the destination of the cancelled transfer.
    EXPECT_EQ(rig.sheetRequests[0].destination, "/media/disk/Tiny");
    ASSERT_TRUE(view->destinationSheet());
    // Acts as the sheet reporting a started download. The view must then drop its pending request.
    rig.startSheet();
    EXPECT_FALSE(view->model().destinationRequest());
    EXPECT_TRUE(view->section(presentation.job)) << "the earlier transfer stays listed";
}

}  // namespace
}  // namespace corvane
