// The destination picker sheet offscreen: choosing a folder, starting, failing, closing, a sheet
// destroyed while its start runs, and a volume that never answers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>
#include <filesystem>

#include "display-text/CVFormat.hpp"
#include "platform/concurrency/ManualMainExecutor.hpp"
#include "platform/concurrency/SerialQueue.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "ui/catalog/VolumeRowCard.hpp"
#include "ui/downloads/DestinationPicker.hpp"
#include "ui/testing/DownloadPickerFakes.hpp"
#include "ui/testing/StorageSettingsFake.hpp"

namespace corvane {
namespace {

// Drives the picker as a real widget: simulated clicks choose a folder, press Start or Cancel and
// work the options and volume cards, and the shown texts, button states and model are checked
// afterwards. A scripted chooser answers in place of a folder dialog, and a fake starter keeps
// each start pending until the test finishes it. Volumes and free space have to be in the fake
// application before the sheet is built. Without executors the facts are ready when a click
// returns; the test with a hung volume passes its own to keep them pending.
CatalogEntry pickerSheetEntry() {
    CatalogEntry entry;
    entry.descriptor.id = ModelID{"tiny"};
    entry.descriptor.displayName = "Tiny Model";
    entry.descriptor.source = ModelSource::huggingFaceRepo({"acme/Tiny-Model", std::string(40, 'a')});
    entry.descriptor.payloadBytes = 3'000'000;
    entry.descriptor.payloadFileCount = 2;
    return entry;
}

// The started callback captures this, so the rig is declared before the sheet in each test and
// outlives it. That matters most where a start finishes after its sheet was destroyed.
struct PickerSheetRig {
    TemporaryFolder root{"corvane-sheet-"};
    std::shared_ptr<DownloadPickerApplication> app = std::make_shared<DownloadPickerApplication>();
    std::shared_ptr<storagetesting::ScriptedFolderChooser> chooser =
        std::make_shared<storagetesting::ScriptedFolderChooser>();
    int started = 0;

    PickerSheetRig() {
        app->entry = pickerSheetEntry();
        FreeSpace space;
        space.optimisticBytes = 100'000'000'000;
        space.isInternal = true;
        app->storageService->spaces["/"] = space;
        // The folder button gets this path as its answer. A test may replace it at any time before
        // the click.
        chooser->answer = root.path();
    }
    // Connects the model to the scripted chooser and shows the sheet, because the tests check
    // visibility and click on its buttons. Null executors leave the facts to be worked out within
    // the calls themselves.
    std::unique_ptr<DestinationPicker> sheet(std::shared_ptr<Executor> workers = nullptr,
                                             MainExecutor* main = nullptr) {
        DestinationPickerModel::Setup setup;
        setup.model = ModelID{"tiny"};
        setup.services = app;
        setup.onStarted = [this] { ++started; };
        setup.workers = std::move(workers);
        setup.main = main;
        auto picker = std::make_unique<DestinationPicker>(DestinationPickerModel::make(std::move(setup)), chooser);
        picker->show();
        return picker;
    }
    // Counts ends for the temporary root only, so it says nothing once a test has given the
    // chooser another answer.
    int stops() const { return app->storageService->coding->stops[root.path()]; }
};

TEST(DownloadPickerSheet, ChoosesAFolderAndStarts) {
    PickerSheetRig rig;
    auto sheet = rig.sheet();
    EXPECT_GE(sheet->minimumWidth(), 560);
    EXPECT_GE(sheet->minimumHeight(), 620);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    // No folder has been chosen yet, so there is nothing to start into.
    EXPECT_FALSE(sheet->startButton()->isEnabled());
    QTest::mouseClick(sheet->folderButton(), Qt::LeftButton);
    ASSERT_EQ(rig.chooser->requests.size(), 1u);
    EXPECT_EQ(rig.chooser->requests[0].prompt, "Use this destination");
    // The folder name in the message is the second part of the repository id "acme/Tiny-Model".
    EXPECT_EQ(rig.chooser->requests[0].message,
              "Choose where to keep this model. Corvane creates a folder named Tiny-Model inside it.");
    EXPECT_TRUE(sheet->shownTexts().contains("READY TO START", Qt::CaseInsensitive));
    EXPECT_EQ(sheet->folderButton()->text(), "Choose a different folder…");
    // An assertion and not an expectation, since a click on a disabled button would do nothing and
    // the checks after it would mislead.
    ASSERT_TRUE(sheet->startButton()->isEnabled());
    QTest::mouseClick(sheet->startButton(), Qt::LeftButton);
    EXPECT_EQ(sheet->startButton()->text(), "Starting…");
    EXPECT_FALSE(sheet->startButton()->isEnabled());
    EXPECT_FALSE(sheet->cancelButton()->isEnabled());
    EXPECT_FALSE(sheet->shownTexts().contains("READY TO START", Qt::CaseInsensitive))
        << "the destination leaves at the press";
    // Until here the start is pending, which is what keeps both buttons disabled and the label at
    // "Starting…".
    rig.app->starter->finish(true);
    EXPECT_EQ(rig.started, 1);
    EXPECT_EQ(rig.stops(), 0) << "the access belongs to the download";
}

TEST(DownloadPickerSheet, FailedStartShowsTheRefusalCard) {
    PickerSheetRig rig;
    auto sheet = rig.sheet();
    QTest::mouseClick(sheet->folderButton(), Qt::LeftButton);
    QTest::mouseClick(sheet->startButton(), Qt::LeftButton);
    // Fails the start without an error sentence. The sheet stays open with a refusal card, and the
    // started callback does not run.
    rig.app->starter->finish(false);
    const auto texts = sheet->shownTexts();
    EXPECT_TRUE(texts.contains("That folder could not be used."));
    EXPECT_EQ(rig.started, 0);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->startButton()->text(), "Start download");
    // The destination left the model at the press and a failure does not bring it back, so another
    // try needs a new choice.
    EXPECT_FALSE(sheet->startButton()->isEnabled()) << "the folder has to be chosen again";
}

TEST(DownloadPickerSheet, ClosingEndsTheHeldAccessOnce) {
    PickerSheetRig rig;
    auto sheet = rig.sheet();
    QTest::mouseClick(sheet->folderButton(), Qt::LeftButton);
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(rig.stops(), 1);
    // Destroying a sheet that was already closed must not end the access a second time.
    sheet.reset();
    EXPECT_EQ(rig.stops(), 1);
}

TEST(DownloadPickerSheet, DestroyedWhileStarting) {
    PickerSheetRig rig;
    auto sheet = rig.sheet();
    QTest::mouseClick(sheet->folderButton(), Qt::LeftButton);
    QTest::mouseClick(sheet->startButton(), Qt::LeftButton);
    // Destroys the widget with the start still pending. The completion below must reach the
    // started callback without touching the widget.
    sheet.reset();
    rig.app->starter->finish(true);
    EXPECT_EQ(rig.started, 1);
}

TEST(DownloadPickerSheet, OptionControls) {
    PickerSheetRig rig;
    auto sheet = rig.sheet();
    // Visibility depends on the shown sheet here, so the box counts as hidden only because its
    // section is collapsed.
    EXPECT_FALSE(sheet->verifyBox()->isVisible()) << "the advanced options start collapsed";
    QTest::mouseClick(sheet->advancedToggle(), Qt::LeftButton);
    EXPECT_TRUE(sheet->model().advancedOptionsExpanded());
    EXPECT_TRUE(sheet->verifyBox()->isVisible());
    // The chunk size starts at 67,108,864 bytes, shown as "67.1 MB"; doubled it is 134,217,728,
    // shown as "134 MB".
    EXPECT_TRUE(sheet->shownTexts().contains("Chunk size 67.1 MB"));
    QTest::mouseClick(sheet->doubleChunkButton(), Qt::LeftButton);
    EXPECT_TRUE(sheet->shownTexts().contains("Chunk size 134 MB"));
    // 16 is the upper limit the model accepts, so the value passes through unchanged.
    sheet->concurrentFilesBox()->setValue(16);
    EXPECT_EQ(sheet->model().options().maximumConcurrentFiles, 16);
    EXPECT_TRUE(sheet->shownTexts().contains("Concurrent files 16"));
    sheet->verifyBox()->click();
    EXPECT_FALSE(sheet->model().options().verifyAfterEachFile);
}

TEST(DownloadPickerSheet, VolumeRowsSelectAndRefuse) {
    PickerSheetRig rig;
    VolumeDescriptor writable;
    writable.mountPath = "/";
    writable.name = "System";
    writable.space = rig.app->storageService->spaces["/"];
    // Copies the writable volume, space included, so the disabled button is owed to the refusal
    // and not to missing room.
    VolumeDescriptor readOnly = writable;
    readOnly.mountPath = "/media/ro";
    readOnly.name = "Archive";
    readOnly.writeRefusal = "the volume is mounted read-only.";
    rig.app->listed = {writable, readOnly};
    auto sheet = rig.sheet();
    auto buttons = sheet->volumeButtons();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_FALSE(buttons[1]->isEnabled());
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    ASSERT_TRUE(sheet->model().selected());
    EXPECT_EQ(sheet->model().selected()->mountPath, "/");
    // The buttons are asked for again after the press instead of using the earlier list, as the
    // sheet may have rebuilt its rows.
    EXPECT_TRUE(sheet->volumeButtons()[0]->isChecked());
    EXPECT_TRUE(sheet->shownTexts().contains("2"));
}

// Every volume is shown as its card: the drive, name and free space, its facts, its mount path and
// the capacity line for what this download needs there with the headroom kept free; pressing a
// card's button selects it and the card shows the selection.
TEST(DownloadPickerSheet, EachVolumeIsACardWithWhatTheDownloadNeedsThere) {
    PickerSheetRig rig;
    VolumeDescriptor system;
    system.mountPath = "/";
    system.name = "System";
    system.filesystemType = "ext4";
    system.isInternal = true;
    system.space = rig.app->storageService->spaces["/"];
    VolumeDescriptor small;
    small.mountPath = "/media/small";
    small.name = "Small";
    // 5,000,000,000 bytes are more than the 3,000,000 to download but less than download and
    // headroom together, 8,592,934,592. This card therefore has to refuse.
    small.space.optimisticBytes = 5'000'000'000;
    small.space.isRemovable = true;
    rig.app->storageService->spaces["/media/small"] = small.space;
    VolumeDescriptor archive;
    archive.mountPath = "/media/archive";
    archive.name = "Archive";
    // 90 GB would be ample, so the refusal on this card comes from the volume being read-only.
    archive.space.optimisticBytes = 90'000'000'000;
    archive.space.isReadOnly = true;
    archive.writeRefusal = "the volume is mounted read-only.";
    rig.app->listed = {system, small, archive};
    auto sheet = rig.sheet();

    const auto& rows = sheet->model().facts().volumes;
    auto cards = sheet->volumeCards();
    ASSERT_EQ(cards.size(), 3);
    ASSERT_EQ(rows.size(), 3u);
    constexpr std::uint64_t keptFree = 8'589'934'592;
    for (int i = 0; i < 3; ++i) {
        const VolumeRowValues& card = cards[i]->values();
        // Cards and fact rows have to be in the same order, because the checks below and the
        // button list go by index.
        EXPECT_EQ(card.volume.mountPath, rows[static_cast<std::size_t>(i)].volume.mountPath);
        EXPECT_EQ(card.requiredBytes, 3'000'000u) << i;
        EXPECT_EQ(card.headroomBytes, keptFree) << i;
        EXPECT_FALSE(card.isSelected) << i;
        EXPECT_TRUE(cards[i]->isVisibleTo(sheet.get())) << i;
    }

    const VolumeRowValues& roomy = cards[0]->values();
    EXPECT_EQ(roomy.driveSymbol(), "internaldrive");
    EXPECT_EQ(roomy.facts(), std::vector<std::string>{"Internal"});
    ASSERT_TRUE(roomy.footerLine());
    EXPECT_EQ(roomy.footerLine()->tone, VolumeRowValues::Tone::ok);
    // 100,000,000,000 - 3,000,000 - 8,589,934,592 leaves 91,407,065,408 bytes. The headroom is
    // cast so that the subtraction stays signed.
    EXPECT_EQ(roomy.footerLine()->text,
              "fits, " + CVFormat::signedBytes(100'000'000'000 - 3'000'000 - static_cast<std::int64_t>(keptFree)) +
                  " to spare");

    const VolumeRowValues& tight = cards[1]->values();
    EXPECT_EQ(tight.driveSymbol(), "externaldrive");
    EXPECT_EQ(tight.facts(), std::vector<std::string>{"Removable"});
    ASSERT_TRUE(tight.footerLine());
    EXPECT_EQ(tight.footerLine()->tone, VolumeRowValues::Tone::refuse);
    // Expects the very sentence the picker's text function gives, so card and picker cannot word
    // the same shortage differently.
    EXPECT_EQ(tight.footerLine()->text, DestinationPickerText::freeSpaceText(3'000'000, keptFree, 5'000'000'000));

    const VolumeRowValues& readOnly = cards[2]->values();
    EXPECT_EQ(readOnly.facts(), std::vector<std::string>{"Read-only"});
    EXPECT_EQ(readOnly.factsTone(), VolumeRowValues::Tone::caution);
    ASSERT_TRUE(readOnly.footerLine());
    EXPECT_EQ(readOnly.footerLine()->tone, VolumeRowValues::Tone::refuse);
    // Searches for the refusal inside the line, leaving any words around it open.
    EXPECT_NE(readOnly.footerLine()->text.find("the volume is mounted read-only."), std::string::npos)
        << readOnly.footerLine()->text;
    EXPECT_FALSE(sheet->volumeButtons()[2]->isEnabled());

    // The card is the button's whole face: a press on the card reaches the button.
    QTest::mouseClick(cards[1], Qt::LeftButton, {}, cards[1]->rect().center());
    ASSERT_TRUE(sheet->model().selected());
    EXPECT_EQ(sheet->model().selected()->mountPath, "/media/small");
    // Fetched again because the press may have replaced the cards, which would leave the old
    // pointers dangling.
    cards = sheet->volumeCards();
    ASSERT_EQ(cards.size(), 3);
    EXPECT_TRUE(cards[1]->values().isSelected);
    EXPECT_EQ(cards[1]->values().driveSymbol(), "externaldrive.fill");
    EXPECT_FALSE(cards[0]->values().isSelected);
    // The button has to be at least as tall as the card wants to be, or the card's lower lines
    // would be cut off.
    EXPECT_GE(sheet->volumeButtons()[1]->height(), cards[1]->sizeHint().height());
}

// Folder names are data: markup and line breaks are shown as written, never interpreted.
TEST(DownloadPickerSheet, FolderNamesArePlainText) {
    PickerSheetRig rig;
    // Angle brackets, an ampersand and a line break are all legal in a POSIX file name, so a
    // chosen folder may contain them.
    const std::string odd = rig.root.file("<b>bold & line\nbreak");
    std::filesystem::create_directories(odd);
    rig.chooser->answer = odd;
    auto sheet = rig.sheet();
    QTest::mouseClick(sheet->folderButton(), Qt::LeftButton);
    EXPECT_TRUE(sheet->shownTexts().contains("<b>bold & line\nbreak"));
    // A QLabel's default format guesses whether its text is markup, so a name with "<b>" could be
    // rendered as bold. Every label in the sheet is checked, not just the one showing the folder.
    for (auto* label : sheet->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
}

// A volume that never answers leaves the window working: Cancel closes it while the question waits.
TEST(DownloadPickerSheet, HungVolumeLeavesTheWindowAnswering) {
    PickerSheetRig rig;
    VolumeDescriptor dead;
    dead.mountPath = "/net/dead";
    rig.app->listed = {dead};
    rig.app->storageService->hang("/net/dead");
    // This executor is not drained in the test, so no facts ever arrive. It is declared before the
    // sheet, which holds a plain pointer to it.
    ManualMainExecutor main;
    auto workers = std::make_shared<SerialQueue>("corvane.test.picker-facts");
    auto sheet = rig.sheet(workers, &main);
    EXPECT_TRUE(sheet->model().factsPending());
    // The folder is taken and its access held although the facts about it are still pending;
    // Cancel below has to end that access.
    QTest::mouseClick(sheet->folderButton(), Qt::LeftButton);
    EXPECT_FALSE(sheet->startButton()->isEnabled()) << "Start waits for the facts";
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(rig.stops(), 1);
    // Releases the hung question so that the queue can finish its work before it is destroyed.
    rig.app->storageService->answerHungVolumes();
}

}  // namespace
}  // namespace corvane
