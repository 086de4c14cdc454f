// The storage settings page's source over a real application state built over temporary folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/testing/AppStateHarness.hpp"
#include "ui/storage/AppStorageSettingsSource.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;

// One source is walked through volumes, folders, stored messages and navigation, and each stage
// starts from the state the last one left, so the stages can't be reordered freely. Work started
// through the source is given a settle() before its result is read.
TEST(AppStorageSettingsSource, ReadsVolumesAndFoldersAndAnnouncesChanges) {
    AppStateHarness harness;
    VolumeDescriptor volume;
    volume.name = "Archive";
    volume.mountPath = "/media/Archive";
    harness.storage->volumes = {volume};
    auto model = harness.make();
    harness.settle();
    AppStorageSettingsSource source(model);
    int changes = 0;
    const int token = source.addObserver([&] { ++changes; });

    source.refreshVolumes();
    harness.settle();
    ASSERT_EQ(source.volumes().size(), 1u);
    EXPECT_EQ(source.volumes()[0].mountPath, "/media/Archive");
    EXPECT_FALSE(source.volumeError());

    // The descriptor for Archive is still in the harness when the failure is set, so the empty
    // list below shows that a failed refresh drops the earlier result instead of leaving stale
    // volumes beside the error.
    harness.storage->volumeFailure = "mount table unreadable";
    source.refreshVolumes();
    harness.settle();
    EXPECT_TRUE(source.volumes().empty());
    EXPECT_TRUE(source.volumeError().has_value());
    // A lower bound, because the number of announcements per refresh is not part of what is
    // promised here.
    EXPECT_GE(changes, 1);

    const std::string folder = harness.dataRoot.path() + "/Models";
    // A real directory, so the check after forgetting can tell a dropped bookmark from a deleted
    // folder.
    std::filesystem::create_directories(folder);
    source.addLocation(folder);
    harness.settle();
    ASSERT_EQ(source.registeredLocations().size(), 1u) << "the folder is granted";
    // Held as a copy, since the list it comes from is empty by the time the forgetting is checked.
    const StorageKey key = source.registeredLocations()[0];
    EXPECT_TRUE(source.bookmarkRecord(key).has_value());
    EXPECT_TRUE(source.lastAddOutcome().has_value());
    EXPECT_FALSE(source.isScanning());

    source.setLocationError("Choose a folder");
    EXPECT_EQ(source.locationError(), "Choose a folder");
    source.setLastAddOutcome(std::nullopt);
    EXPECT_FALSE(source.lastAddOutcome());

    source.forgetLocation(key);
    source.rescan();
    harness.settle();
    EXPECT_TRUE(source.registeredLocations().empty()) << "the bookmark is forgotten";
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << "no file is touched";

    source.showModels();
    EXPECT_TRUE(model->destination.get().isSettings());
    EXPECT_EQ(model->settingsSection.get(), AppModel::SettingsSection::models);
    EXPECT_EQ(source.spotConfiguration(), ReadSpotTest::Configuration::standard);

    source.removeObserver(token);
    // The count is taken after removal, and the error still reads "Choose a folder", so clearing
    // it is a real change that a live observer could hear.
    const int seen = changes;
    source.setLocationError(std::nullopt);
    EXPECT_EQ(changes, seen) << "a removed observer hears nothing";
}

TEST(AppStorageSettingsSource, AnUnknownFolderHasNoReportAndNoMeasurementRuns) {
    AppStateHarness harness;
    auto model = harness.make();
    harness.settle();
    AppStorageSettingsSource source(model);
    EXPECT_FALSE(source.report("/nowhere/at/all"));
    EXPECT_FALSE(source.inFlight());
    EXPECT_FALSE(source.progress());
    source.cancelMeasurement();
    // Nothing was ever registered under this key, so the request has to end in a start error with
    // no measurement left in flight.
    source.assessVolume(StorageKey{"artifact-location.missing"});
    harness.settle();
    EXPECT_FALSE(source.inFlight());
    EXPECT_TRUE(source.startError().has_value()) << "a key that does not resolve is reported";
}

}  // namespace
}  // namespace corvane
