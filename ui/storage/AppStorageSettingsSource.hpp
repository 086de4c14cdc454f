// The storage settings page's source over the application state: volumes, granted folders, scans
// and drive assessments read from `AppModel`, its installed models and its assessments, with every
// change of them passed on to the page.
#pragma once

#include <memory>
#include <optional>

#include "app/state/AppModel.hpp"
#include "ui/storage/StorageSettingsSource.hpp"

namespace corvane {

class AppStorageSettingsSource : public StorageSettingsSource {
public:
    // `spotConfiguration` is the spot test the assessments measure with (the standard one in the app).
    explicit AppStorageSettingsSource(std::shared_ptr<AppModel> model, ReadSpotTest::Configuration spotConfiguration =
                                                                           ReadSpotTest::Configuration::standard);
    ~AppStorageSettingsSource() override;
    AppStorageSettingsSource(const AppStorageSettingsSource&) = delete;
    AppStorageSettingsSource& operator=(const AppStorageSettingsSource&) = delete;

    std::vector<VolumeDescriptor> volumes() const override;
    std::optional<std::string> volumeError() const override;
    std::vector<StorageKey> registeredLocations() const override;
    std::optional<StorageBookmark> bookmarkRecord(const StorageKey& key) const override;
    std::vector<LocationScan> scannedLocations() const override;
    std::map<std::string, std::string> unrecognizedLocationReasons() const override;
    bool isScanning() const override;
    std::optional<std::string> locationError() const override;
    std::optional<AddOutcome> lastAddOutcome() const override;
    std::optional<std::string> visualReviewNotice() const override;
    std::optional<VolumeAssessmentReport> report(const std::string& locationPath) override;
    std::optional<std::string> inFlight() const override;
    std::optional<ReadSpotProgress> progress() const override;
    std::optional<std::string> startError() const override;
    ReadSpotTest::Configuration spotConfiguration() const override { return spotConfiguration_; }

    void refreshVolumes() override;
    void rescan() override;
    void reloadReports(const std::vector<std::string>& locationPaths) override;
    void forgetLocation(const StorageKey& key) override;
    void renewLocationToken() override;
    void setLocationError(std::optional<std::string> error) override;
    void setLastAddOutcome(std::optional<AddOutcome> outcome) override;
    void addLocation(const std::string& folderPath) override;
    void forgetReport(const std::string& locationPath) override;
    void cancelMeasurement() override;
    void assessVolume(const StorageKey& key) override;
    void showModels() override;

private:
    std::shared_ptr<AppModel> model_;
    ReadSpotTest::Configuration spotConfiguration_;
    std::uint64_t stateObserver_ = 0;
    std::optional<std::uint64_t> installedObserver_;
    std::optional<std::uint64_t> assessmentsObserver_;
};

}  // namespace corvane
