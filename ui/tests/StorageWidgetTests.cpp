// The storage widgets offscreen over a recording source: what showing the page asks, measuring one
// drive at a time and stopping, the removal confirmation's answers, the add button with a scripted
// chooser, the outcome line, the unavailable-model action, the rescan button and the facts' actions.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "display-text/CVFormat.hpp"
#include "ui/design/CVText.hpp"
#include "ui/storage/AssessmentFacts.hpp"
#include "ui/storage/CVUnitValue.hpp"
#include "ui/storage/StorageSettingsPage.hpp"
#include "ui/testing/StorageSettingsFake.hpp"

namespace corvane {
namespace {

using storagetesting::FakeStorageSource;
using storagetesting::ScriptedFolderChooser;

// Deletions queued by deleteLater are not run by processEvents, so they are sent first. The
// remaining events then run without the widgets that were replaced.
void storageWidgetFlush() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

// Returns matches in the order findChildren gives them, which the measurement test uses to pair
// the first button with the first folder. The pointers are good until the view rebuilds, so
// callers search again after a change.
std::vector<QAbstractButton*> storageWidgetButtons(QWidget* root, const QString& text) {
    std::vector<QAbstractButton*> out;
    for (auto* button : root->findChildren<QAbstractButton*>())
        if (button->text() == text && !button->isHidden() && button->isVisibleTo(root)) out.push_back(button);
    return out;
}

// Looks at labels alone, so the same text on a button is not reported.
bool storageWidgetShowsText(QWidget* root, const QString& text) {
    for (auto* label : root->findChildren<QLabel*>())
        if (label->text() == text && label->isVisibleTo(root)) return true;
    return false;
}

// The view is declared last and therefore destroyed first, while the source and chooser it was
// built from still exist.
struct StorageViewHarness {
    StorageViewHarness()
        : source(std::make_shared<FakeStorageSource>()), chooser(std::make_shared<ScriptedFolderChooser>()) {}
    // The view is built here and not in the constructor, so a test can fill the source first and
    // the view sees that state from the start.
    void show() {
        view = std::make_unique<StorageSettingsView>(source, chooser);
        view->resize(720, 900);
        view->show();
        storageWidgetFlush();
    }
    std::shared_ptr<FakeStorageSource> source;
    std::shared_ptr<ScriptedFolderChooser> chooser;
    std::unique_ptr<StorageSettingsView> view;
};

TEST(StorageSettingsWidget, ShowingThePageRefreshesInOrder) {
    StorageViewHarness harness;
    harness.source->grant("A", "/mnt/a", true);
    harness.source->grant("B", "", true);
    harness.source->grant("C", "/mnt/c", false);
    harness.show();
    // Volumes are refreshed before the scan, and reports are reloaded last. B has an empty path,
    // so it is left out of the reload, while C is included although it was granted with false.
    EXPECT_EQ(harness.source->calls,
              (std::vector<std::string>{"refreshVolumes", "rescan", "reloadReports /mnt/a /mnt/c"}));
    EXPECT_TRUE(storageWidgetShowsText(harness.view.get(), QStringLiteral("Folders Corvane can access")));
    EXPECT_TRUE(storageWidgetShowsText(harness.view.get(), QStringLiteral("Mounted drives")));
}

// While the page is shown the drives' free space is measured again on a timer, and only then.
TEST(StorageSettingsWidget, FreeSpaceIsMeasuredAgainWhileShown) {
    StorageViewHarness harness;
    harness.show();
    ASSERT_NE(harness.view->freeSpaceTimer(), nullptr);
    EXPECT_EQ(harness.view->freeSpaceTimer()->interval(), StorageSettingsView::freeSpaceRefreshMilliseconds);
    // The timer has to stop with the page, or a hidden page would keep asking for volume figures.
    harness.view->hide();
    EXPECT_FALSE(harness.view->freeSpaceTimer()->isActive());
    // A 5 ms interval makes several ticks fit into the 60 ms wait. Asking for at least 2 refreshes
    // leaves room for a slow machine.
    harness.view->setFreeSpaceRefreshMilliseconds(5);
    harness.view->show();
    // Showing the page itself asks for a refresh and a rescan. Clearing afterwards leaves the
    // timer's own calls, so the count of 0 rescans below is meaningful.
    harness.source->calls.clear();
    QTest::qWait(60);
    EXPECT_GE(std::count(harness.source->calls.begin(), harness.source->calls.end(), "refreshVolumes"), 2);
    EXPECT_EQ(std::count(harness.source->calls.begin(), harness.source->calls.end(), "rescan"), 0)
        << "only the free space is measured again";
    harness.view->hide();
    // Cleared after hiding, so a tick that came earlier is not mistaken for one while hidden.
    harness.source->calls.clear();
    QTest::qWait(30);
    EXPECT_TRUE(harness.source->calls.empty()) << "nothing while hidden";
}

// Without folders the empty card replaces the folder section, but the drive section stays and
// carries the volume error, so a failed mount read is not hidden by the empty state.
TEST(StorageSettingsWidget, NoFolderShowsTheEmptyCardAndTheDrives) {
    StorageViewHarness harness;
    harness.source->volumeErrorValue = "mountinfo could not be read";
    harness.show();
    EXPECT_TRUE(storageWidgetShowsText(harness.view.get(), QStringLiteral("No folders added")));
    EXPECT_FALSE(storageWidgetShowsText(harness.view.get(), QStringLiteral("Folders Corvane can access")));
    EXPECT_TRUE(storageWidgetShowsText(harness.view.get(), QStringLiteral("Mounted drives")));
    EXPECT_TRUE(storageWidgetShowsText(harness.view.get(), QStringLiteral("mountinfo could not be read")));
}

// A drive whose read test did not run was not measured: its row says so above the card's reason,
// and the card's free space is the drive's figure now, the one the drive list shows below it.
TEST(StorageSettingsWidget, AnUnmeasuredDriveReadsAsUnmeasuredWithItsCurrentFreeSpace) {
    StorageViewHarness harness;
    harness.source->grant("Models", "/mnt/models", true);
    VolumeDescriptor drive;
    drive.name = "Models";
    drive.mountPath = "/mnt/models";
    // Two different free space figures are in play: 24.7 GB on the drive now and 32 GB in the
    // report. A card that used the report's figure would disagree with the list below it.
    drive.space.dependableBytes = 24'700'000'000;
    drive.space.totalBytes = 250'000'000'000;
    harness.source->volumesValue = {drive};
    VolumeAssessmentReport report;
    report.locationPath = "/mnt/models";
    // The report is brand new, so a row that went by its mere existence would say "assessed just
    // now". The missing spot result has to decide instead.
    report.assessedAt = std::chrono::system_clock::now();
    report.space.dependableBytes = 32'000'000'000;
    report.caution = "nothing under '/mnt/models' is large enough to measure a link with";
    harness.source->reports["/mnt/models"] = report;
    harness.show();

    QWidget* page = harness.view.get();
    EXPECT_TRUE(storageWidgetShowsText(page, QStringLiteral("Mounted, read rate not measured")));
    EXPECT_FALSE(storageWidgetShowsText(page, QStringLiteral("Mounted, assessed just now")));
    EXPECT_TRUE(storageWidgetShowsText(page, QStringLiteral("This drive was not measured")));
    auto* facts = page->findChild<AssessmentFacts*>();
    ASSERT_NE(facts, nullptr);
    // A unit value shows its number apart from its unit.
    const auto number = [](std::int64_t bytes) {
        const std::string text = CVFormat::signedBytes(bytes);
        return QString::fromStdString(text.substr(0, text.rfind(' ')));
    };
    // The figure may sit in any of the card's unit values, so the flag gathers over all of them,
    // while the old figure must appear in none.
    bool current = false;
    for (auto* value : facts->findChildren<CVUnitValue*>()) {
        for (auto* label : value->findChildren<QLabel*>()) {
            EXPECT_NE(label->text(), number(32'000'000'000)) << "the free space measured earlier";
            current = current || label->text() == number(24'700'000'000);
        }
    }
    EXPECT_TRUE(current) << "the free space the drive list shows";
    // The drive list keeps number and unit in one label, so here the whole text is compared.
    EXPECT_TRUE(storageWidgetShowsText(page, QString::fromStdString(CVFormat::signedBytes(24'700'000'000) + " free")));
}

// Follows one run from start to stop. While a folder is measured its button gives way to progress,
// and the other folder's button stays visible but disabled.
TEST(StorageSettingsWidget, OneMeasurementAtATimeAndStopLeavesNoReport) {
    StorageViewHarness harness;
    const StorageKey a = harness.source->grant("A", "/mnt/a", true);
    harness.source->grant("B", "/mnt/b", true);
    harness.show();
    auto measure = storageWidgetButtons(harness.view.get(), QStringLiteral("Measure this drive"));
    ASSERT_EQ(measure.size(), 2u);
    QTest::mouseClick(measure[0], Qt::LeftButton);
    storageWidgetFlush();
    EXPECT_EQ(harness.source->calls.back(), "assessVolume " + a.rawValue);
    // The fake marks the folder's path as in flight but has no progress yet, which is the state
    // the "starting…" text stands for.
    EXPECT_EQ(harness.source->inFlightValue, std::optional<std::string>("/mnt/a"));

    // Only the measured folder shows progress; the other's button waits.
    EXPECT_TRUE(storageWidgetShowsText(harness.view.get(), QStringLiteral("starting\u2026")));
    // The earlier pointers may belong to buttons deleted in the flush, so the buttons are looked
    // up afresh.
    measure = storageWidgetButtons(harness.view.get(), QStringLiteral("Measure this drive"));
    ASSERT_EQ(measure.size(), 1u);
    EXPECT_FALSE(measure[0]->isEnabled());
    harness.source->progressValue = ReadSpotProgress{ReadSpotProgress::Phase::choosingTargets, 0, 100};
    // Assigning the field tells nobody; the view redraws on this notification.
    harness.source->changed();
    storageWidgetFlush();
    EXPECT_TRUE(storageWidgetShowsText(harness.view.get(), QStringLiteral("choosing files to read")));

    const auto stop = storageWidgetButtons(harness.view.get(), QStringLiteral("Stop"));
    ASSERT_EQ(stop.size(), 1u);
    QTest::mouseClick(stop[0], Qt::LeftButton);
    storageWidgetFlush();
    EXPECT_EQ(harness.source->calls.back(), "cancelMeasurement");
    // A stopped run must not leave a partial result behind that would later read as a measurement.
    EXPECT_TRUE(harness.source->reports.empty());
    measure = storageWidgetButtons(harness.view.get(), QStringLiteral("Measure this drive"));
    ASSERT_EQ(measure.size(), 2u);
    EXPECT_TRUE(measure[0]->isEnabled());
    EXPECT_TRUE(measure[1]->isEnabled());
}

// Runs each answer against a fresh harness, because one of them removes the folder. Return has to
// keep it, so the removing button cannot be the one that Return activates.
TEST(StorageSettingsWidget, RemovalConfirmationAnswers) {
    struct Case {
        const char* name;
        std::function<void(QMessageBox*)> answer;
        bool forgets;
    };
    // The inner lambda copies the text because it runs long after the argument is gone. If no
    // button has that text nothing is clicked, and the checks for a closed box then fail.
    const auto click = [](const QString& text) {
        return [text](QMessageBox* box) {
            for (auto* button : box->buttons())
                if (button->text() == text) button->click();
        };
    };
    const Case cases[] = {
        {"Cancel keeps the folder", click(QStringLiteral("Cancel")), false},
        {"Escape keeps the folder", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }, false},
        {"Return keeps the folder", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); }, false},
        {"Stop using folder forgets it", click(QStringLiteral("Stop using folder")), true},
    };
    for (const auto& c : cases) {
        StorageViewHarness harness;
        const StorageKey key = harness.source->grant("A", "/mnt/a", true);
        // An old error and an old outcome are in place, so a removal has something to clear and
        // neither message lingers about a folder that is gone.
        harness.source->locationErrorValue = "an earlier add failed";
        harness.source->outcome = StorageSettingsSource::AddOutcome{StorageSettingsSource::AddOutcome::Cancelled{}};
        harness.show();
        // Drops the calls made by showing the page, so the lists compared below hold just what the
        // answer caused.
        harness.source->calls.clear();
        const auto remove = storageWidgetButtons(harness.view.get(), QStringLiteral("Remove"));
        ASSERT_EQ(remove.size(), 1u) << c.name;
        QTest::mouseClick(remove[0], Qt::LeftButton);
        // The click returns while the box is still open, which lets the test reach it here. A box
        // that blocked in its own event loop would hold up this line.
        QMessageBox* box = harness.view->confirmation();
        ASSERT_NE(box, nullptr) << c.name;
        EXPECT_EQ(box->text().toStdString(), "Stop using this folder?") << c.name;
        EXPECT_EQ(box->informativeText().toStdString(),
                  "Models stored only in A will no longer be available until you add this folder again. No files will "
                  "be deleted.")
            << c.name;
        // The removal stays pending until the box is answered, and both the pending state and the
        // box must be gone afterwards, whichever way it was answered.
        ASSERT_TRUE(harness.view->pendingLocationRemoval()) << c.name;
        c.answer(box);
        storageWidgetFlush();
        EXPECT_FALSE(harness.view->pendingLocationRemoval()) << c.name;
        EXPECT_EQ(harness.view->confirmation(), nullptr) << c.name;
        if (c.forgets) {
            // The order matters: the folder is forgotten before the token is renewed, and the
            // rescan comes last so that it runs over the remaining folders.
            EXPECT_EQ(harness.source->calls,
                      (std::vector<std::string>{"forgetLocation " + key.rawValue, "renewLocationToken",
                                                "clearLocationError", "clearLastAddOutcome", "rescan"}))
                << c.name;
            EXPECT_TRUE(storageWidgetShowsText(harness.view.get(), QStringLiteral("No folders added"))) << c.name;
        } else {
            // Declining makes no call at all, so neither the old error nor the old outcome is
            // cleared.
            EXPECT_TRUE(harness.source->calls.empty()) << c.name;
            EXPECT_EQ(harness.source->grants.count(key), 1u) << c.name;
        }
    }
}

// A chosen folder is passed on to be added, while a dismissed chooser is recorded as an outcome,
// so the card can say that nothing was registered.
TEST(StorageCardsWidget, AddButtonHandsOnTheChoice) {
    struct Case {
        const char* name;
        std::optional<std::string> answer;
        std::string call;
        const char* sentence;
    };
    const Case cases[] = {
        {"chosen", std::string("/mnt/new"), "addLocation /mnt/new", "Added /mnt/new."},
        {"dismissed", std::nullopt, "setLastAddOutcome", "No folder was chosen, so nothing was registered."},
    };
    for (const auto& c : cases) {
        auto source = std::make_shared<FakeStorageSource>();
        // The source is scanning from the start in both cases. The scanning line still appears
        // just after a chosen folder, so it depends on the outcome as well as on the scan.
        source->scanning = true;
        auto chooser = std::make_shared<ScriptedFolderChooser>();
        chooser->answer = c.answer;
        NoStorageLocationCard card(source, chooser);
        card.show();
        ASSERT_NE(card.addButton()->button(), nullptr) << c.name;
        QTest::mouseClick(card.addButton()->button(), Qt::LeftButton);
        storageWidgetFlush();
        ASSERT_EQ(chooser->requests.size(), 1u) << c.name;
        EXPECT_EQ(chooser->requests[0].prompt.toStdString(), "Use this folder") << c.name;
        EXPECT_EQ(source->calls, std::vector<std::string>{c.call}) << c.name;
        EXPECT_TRUE(storageWidgetShowsText(&card, QString::fromUtf8(c.sentence))) << c.name;
        EXPECT_EQ(storageWidgetShowsText(&card, QStringLiteral("Scanning\u2026")), c.answer.has_value()) << c.name;
        const auto viewModels = storageWidgetButtons(&card, QStringLiteral("View models"));
        // The way on to the models is offered after a successful add; a dismissed chooser adds no
        // folder to look at.
        EXPECT_EQ(viewModels.size(), c.answer ? 1u : 0u) << c.name;
        if (!viewModels.empty()) {
            QTest::mouseClick(viewModels[0], Qt::LeftButton);
            EXPECT_EQ(source->calls.back(), "showModels") << c.name;
        }
    }
}

// With a review notice the button is not created and the notice takes its place.
TEST(StorageCardsWidget, ReviewStateOpensNoChooser) {
    auto source = std::make_shared<FakeStorageSource>();
    source->reviewNotice = "Sample review";
    auto chooser = std::make_shared<ScriptedFolderChooser>();
    AddLocationButton add(source, chooser);
    add.show();
    EXPECT_EQ(add.button(), nullptr);
    EXPECT_TRUE(storageWidgetShowsText(&add, QStringLiteral("Sample review \u2014 storage access disabled")));
    // Called directly to show that the method itself refuses, since hiding the button would not
    // stop another caller.
    add.chooseFolder();
    EXPECT_TRUE(chooser->requests.empty());
    EXPECT_TRUE(source->calls.empty());
}

// Without folders the action offers to add one; with a folder it offers the link to the models
// instead.
TEST(StorageCardsWidget, UnavailableModelActionFollowsTheFolders) {
    auto source = std::make_shared<FakeStorageSource>();
    UnavailableModelAction action(source, std::make_shared<ScriptedFolderChooser>());
    action.show();
    EXPECT_EQ(action.findModelsLink(), nullptr);
    EXPECT_EQ(storageWidgetButtons(&action, QStringLiteral("Add a folder\u2026")).size(), 1u);
    source->grant("A", "/mnt/a", true);
    // Renewing the token is what makes the action look at the folders again after the grant.
    source->renewLocationToken();
    storageWidgetFlush();
    ASSERT_NE(action.findModelsLink(), nullptr);
    QTest::mouseClick(action.findModelsLink(), Qt::LeftButton);
    EXPECT_EQ(source->calls.back(), "showModels");
}

TEST(StorageCardsWidget, RefreshButtonWaitsForTheScan) {
    auto source = std::make_shared<FakeStorageSource>();
    StorageRefreshButton refresh(source, CVControlPlacement::navigationBar);
    refresh.show();
    EXPECT_EQ(refresh.button()->text(), QStringLiteral("Rescan"));
    QTest::mouseClick(refresh.button(), Qt::LeftButton);
    // The button asks for the volumes before the scan, the same order as showing the page.
    EXPECT_EQ(source->calls, (std::vector<std::string>{"refreshVolumes", "rescan"}));
    source->scanning = true;
    source->changed();
    storageWidgetFlush();
    EXPECT_EQ(refresh.button()->text(), QStringLiteral("Scanning\u2026"));
    EXPECT_FALSE(refresh.button()->isEnabled());
    // The accessible name stays the same while the visible text changes, so assistive tools keep
    // finding the control during a scan.
    EXPECT_EQ(refresh.button()->accessibleName(), QStringLiteral("rescan storage"));
}

// A button exists just when its callback is set, so a caller decides which actions the card offers
// by passing or leaving out the functions.
TEST(StorageFactsWidget, ActionsAndUnitValues) {
    VolumeAssessmentReport report;
    report.assessedAt = std::chrono::system_clock::now();
    int reassessed = 0;
    int forgotten = 0;
    AssessmentFacts both(
        report, [&] { ++reassessed; }, [&] { ++forgotten; });
    ASSERT_NE(both.reassessButton(), nullptr);
    QTest::mouseClick(both.reassessButton(), Qt::LeftButton);
    QTest::mouseClick(both.forgetButton(), Qt::LeftButton);
    EXPECT_EQ(reassessed, 1);
    EXPECT_EQ(forgotten, 1);
    AssessmentFacts forgetOnly(report, nullptr, [] {});
    EXPECT_EQ(forgetOnly.reassessButton(), nullptr);
    EXPECT_NE(forgetOnly.forgetButton(), nullptr);
    AssessmentFacts none(report, nullptr, nullptr);
    // With both callbacks empty the card holds no button of any kind and is purely a display.
    EXPECT_TRUE(none.findChildren<QAbstractButton*>().empty());
    EXPECT_EQ(none.accessibleName(), QStringLiteral("drive assessment"));

    // On screen the number and unit are separate labels, while the accessible name reads them
    // together with the detail.
    CVUnitValue withDetail(QStringLiteral("380 MB/s"), QStringLiteral("1.00 GB read"));
    EXPECT_EQ(withDetail.accessibleName(), QStringLiteral("380 MB/s, 1.00 GB read"));
    EXPECT_TRUE(storageWidgetShowsText(&withDetail, QStringLiteral("380")));
    EXPECT_TRUE(storageWidgetShowsText(&withDetail, QStringLiteral("MB/s")));
    // The dash has no split, so it fills one label by itself and its name carries no comma.
    CVUnitValue dash(QStringLiteral("\u2014"), std::nullopt);
    EXPECT_EQ(dash.accessibleName(), QStringLiteral("\u2014"));
    EXPECT_TRUE(storageWidgetShowsText(&dash, QStringLiteral("\u2014")));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Feeds the page values that arithmetic and layout handle badly: a very long name, not-a-number,
// infinity and negative amounts.
TEST(StorageSettingsWidget, BadInputNeverBreaksThePage) {
    StorageViewHarness harness;
    const std::string longName(10'000, 'f');
    harness.source->grant(longName, "/mnt/" + longName, true);
    VolumeAssessmentReport report;
    report.locationPath = "/mnt/" + longName;
    report.assessedAt = std::chrono::system_clock::now();
    ReadSpotResult spot;
    // Comparisons with not-a-number are false, so a guard written as seconds <= 0 lets it through;
    // the rate code has to accept positive finite times instead.
    spot.sequentialSeconds = std::numeric_limits<double>::quiet_NaN();
    spot.scatteredSeconds = -1;
    spot.scatteredReadBytes = -4096;
    // Converting infinity to an integer is undefined in C++, so the duration text must test for it
    // before rounding.
    spot.durationSeconds = std::numeric_limits<double>::infinity();
    report.spot = spot;
    report.classification.measuredBytesPerSecond = std::numeric_limits<double>::quiet_NaN();
    report.classification.fasterTierMultiple = std::numeric_limits<double>::quiet_NaN();
    // The name is set so that the faster-port sentence is not skipped for lack of one; the
    // multiple itself has to be rejected.
    report.classification.fasterTierName = longName;
    // Filed under the same path as the grant, so the page finds the report and has to format its
    // values.
    harness.source->reports[report.locationPath] = report;
    VolumeDescriptor volume;
    volume.mountPath = "/mnt";
    volume.name = longName;
    harness.source->volumesValue = {volume};
    harness.show();
    // Rendering into a pixmap runs the paint code too, not just the layout.
    harness.view->grab();
    // Shows that the facts were really built; without them the search for "nan" would pass on an
    // empty page.
    EXPECT_TRUE(storageWidgetShowsText(harness.view.get(), QStringLiteral("Link")));
    // The long name consists of the letter f alone, so a match can come from a formatted number
    // and not from the name. The message is cut to 80 characters because a label may hold the full
    // 10,000.
    for (auto* label : harness.view->findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains(QStringLiteral("nan"))) << label->text().left(80).toStdString();
}

}  // namespace
}  // namespace corvane
