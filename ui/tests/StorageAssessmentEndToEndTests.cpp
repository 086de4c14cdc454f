// The storage page over the application's real drive assessments: the volume assessor measures a
// small file in a temporary folder with a tiny spot test, started from the page's "Measure this
// drive"; the page shows the measurement's phase texts while it runs, then the assessment's facts.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "app/volumes/VolumeAssessments.hpp"
#include "model-folders/BookmarkPersistence.hpp"
#include "model-folders/SecurityScopedLocationStore.hpp"
#include "model-folders/SecurityScopedURLCoding.hpp"
#include "platform/concurrency/ConcurrentQueue.hpp"
#include "platform/concurrency/ManualMainExecutor.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage-locations/ledger/BookmarkLedger.hpp"
#include "storage-locations/manager/StorageManager.hpp"
#include "ui/storage/StorageSettingsPage.hpp"
#include "ui/testing/StorageSettingsFake.hpp"

namespace corvane {
namespace {

// The scripted source with the assessments answered by the application's store.
class StorageEndToEndSource final : public storagetesting::FakeStorageSource {
public:
    explicit StorageEndToEndSource(std::shared_ptr<VolumeAssessments> assessments)
        : assessments_(std::move(assessments)) {
        // The lambda holds a plain this pointer, so the returned token is kept for the destructor
        // to withdraw it. The store is shared and can outlive this source; a change published
        // after that would otherwise call into a destroyed object.
        token_ = assessments_->observation().addObserver([this] { notifyChanged(); });
    }
    ~StorageEndToEndSource() override { assessments_->observation().removeObserver(token_); }

    std::optional<VolumeAssessmentReport> report(const std::string& path) override {
        return assessments_->reportForLocation(path);
    }
    std::optional<std::string> inFlight() const override { return assessments_->inFlight(); }
    std::optional<ReadSpotProgress> progress() const override { return assessments_->progress(); }
    std::optional<std::string> startError() const override { return assessments_->startError(); }
    // With no task there is nothing to cancel and the call does nothing.
    void cancelMeasurement() override {
        if (const auto& task = assessments_->task()) task->cancel();
    }
    // Logs the call under the key, then starts a real assessment, so the page's button reaches the
    // application's store.
    void assessVolume(const StorageKey& key) override {
        calls.push_back("assessVolume " + key.rawValue);
        assessments_->assess(key, std::nullopt, {});
    }

private:
    std::shared_ptr<VolumeAssessments> assessments_;
    std::uint64_t token_ = 0;
};

// Visibility is judged relative to root, so a label inside a hidden child of the page is left out.
std::vector<QString> storageEndToEndTexts(QWidget* root) {
    std::vector<QString> texts;
    for (auto* label : root->findChildren<QLabel*>())
        if (label->isVisibleTo(root)) texts.push_back(label->text());
    return texts;
}

// Compares whole label texts, so a phrase inside a longer sentence does not count as shown.
bool storageEndToEndShows(QWidget* root, const QString& text) {
    const auto texts = storageEndToEndTexts(root);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(StorageAssessmentEndToEnd, MeasuringFromThePageShowsPhasesThenFacts) {
    TemporaryFolder folder;
    TemporaryFolder sysfs;
    // An empty mount table keeps the host's own mounts out of the result. The temporary stream
    // closes at the semicolon, so the file exists before the probe is built.
    std::ofstream(sysfs.path() + "/mountinfo") << "";
    const std::string drive = folder.path() + "/drive";
    std::filesystem::create_directories(drive);
    std::ofstream(drive + "/weights.bin") << std::string(1'048'576, 'w');

    auto coding = std::make_shared<SystemSecurityScopedURLCoding>();
    auto storage = std::make_shared<StorageManager>(
        std::make_shared<SecurityScopedLocationStore>(coding, std::make_shared<InMemoryBookmarkPersistence>()),
        std::make_shared<InMemoryBookmarkLedger>(), coding, std::nullopt);
    const StorageKey key{"artifact-location.DRIVE"};
    storage->rememberLocation(drive, key);
    // The assessments get this executor by address, so it is declared before them and destroyed
    // after them.
    ManualMainExecutor main;
    auto workers = std::make_shared<ConcurrentQueue>("corvane.test.storage-page", QoSClass::utility, 2);
    const ReadSpotTest::Configuration tiny{262'144, 65'536, 4, 65'536, 4096, 2, 7};
    auto assessments = VolumeAssessments::make(
        storage, ModelCatalogSnapshot{}, std::make_shared<InMemoryAssessmentLedger>(),
        AssessmentMeasuring::withAssessor(
            tiny, std::nullopt, std::make_shared<SysfsHardwareProbe>(sysfs.path(), sysfs.path() + "/mountinfo")),
        {&main, workers});

    auto source = std::make_shared<StorageEndToEndSource>(assessments);
    // The page words its help text from the source's configuration. Giving it the assessor's own
    // plan keeps the tooltip and the run in agreement.
    source->configuration = tiny;
    // The grant must produce the key the storage manager remembered above, because the page's
    // click passes that key to the real assessments.
    ASSERT_EQ(source->grant("DRIVE", drive, true), key);
    std::vector<QString> phases;
    // Records phase changes and drops repeats. Without progress the text is left empty here,
    // because measurePhaseText would answer "starting…" and idle notifications would end up in the
    // list.
    source->addObserver([&] {
        const auto progress = source->progress();
        const QString text = progress ? measurePhaseText(progress) : QString();
        if (!text.isEmpty() && (phases.empty() || phases.back() != text)) phases.push_back(text);
    });
    StorageSettingsPage page(source, std::make_shared<storagetesting::ScriptedFolderChooser>(), nullptr);
    page.resize(720, 1200);
    page.show();
    QApplication::processEvents();

    QAbstractButton* measure = nullptr;
    for (auto* button : page.findChildren<QAbstractButton*>())
        if (button->text() == QStringLiteral("Measure this drive") && button->isVisibleTo(&page)) measure = button;
    ASSERT_NE(measure, nullptr);
    EXPECT_EQ(measure->toolTip().toStdString(),
              "Read about <1 MB from files already on this volume and report its sequential and scattered read rates. "
              "Nothing is written.");
    QTest::mouseClick(measure, Qt::LeftButton);
    // processEvents does not run deletions queued by deleteLater, so they are sent explicitly;
    // otherwise replaced labels could still be found.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The first progress is published as the run starts: its phase shows on the page at once.
    EXPECT_TRUE(storageEndToEndShows(&page, QStringLiteral("choosing files to read")));
    // Waits for both conditions: an idle store alone could also mean that the run produced no
    // report.
    ASSERT_TRUE(main.pumpUntil([&] { return !assessments->inFlight() && !assessments->reports().empty(); }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();

    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), QStringLiteral("choosing files to read"));
    const auto report = assessments->reportForLocation(drive);
    ASSERT_TRUE(report);
    // A report can arrive without a spot result when the reads failed, so the caution is printed
    // as the reason.
    ASSERT_TRUE(report->spot) << report->caution.value_or("");
    for (const char* label : {"Link", "Sequential", "Scattered", "Duration", "Assessed"})
        EXPECT_TRUE(storageEndToEndShows(&page, QString::fromUtf8(label))) << label;
    EXPECT_TRUE(storageEndToEndShows(&page, QStringLiteral("Mounted, assessed just now")));
    // The phase text has to go once the facts are in, or the page would still look busy.
    EXPECT_FALSE(storageEndToEndShows(&page, QStringLiteral("choosing files to read")));
    workers.reset();
}

}  // namespace
}  // namespace corvane
