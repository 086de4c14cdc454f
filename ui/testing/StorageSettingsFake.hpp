// A storage source for the storage view tests and screenshots: state set directly, every operation
// recorded by name in order, and the effects the application would have (forgetting a folder,
// cancelling a measurement, an add outcome) applied so that views can be driven through them.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ui/storage/FolderChooser.hpp"
#include "ui/storage/StorageSettingsSource.hpp"

namespace corvane::storagetesting {

// Getters return the public fields, and operations log themselves before they act. The setters,
// renewLocationToken, addLocation, forgetReport and cancelMeasurement notify observers;
// refreshVolumes, rescan, reloadReports, forgetLocation and showModels do not, so after those, or
// after writing a field directly, a test calls changed().
class FakeStorageSource : public StorageSettingsSource {
public:
    std::vector<VolumeDescriptor> volumesValue;
    std::optional<std::string> volumeErrorValue;
    // A key with an empty record is a folder that is registered but has no bookmark to show; a
    // missing key is not registered at all.
    std::map<StorageKey, std::optional<StorageBookmark>> grants;
    std::vector<LocationScan> scans;
    bool scanning = false;
    std::optional<std::string> locationErrorValue;
    std::optional<AddOutcome> outcome;
    std::optional<std::string> reviewNotice;
    std::map<std::string, VolumeAssessmentReport> reports;
    // The recorded path of the folder being measured, not its key. While it is set, assessVolume()
    // starts nothing new.
    std::optional<std::string> inFlightValue;
    std::optional<ReadSpotProgress> progressValue;
    std::optional<std::string> startErrorValue;
    ReadSpotTest::Configuration configuration = ReadSpotTest::Configuration::quick;
    std::vector<std::string> calls;

    // Adds a granted folder at `path` (no record when `path` is empty) with a scan when `mounted`
    // is set.
    StorageKey grant(const std::string& name, const std::string& path, std::optional<bool> mounted) {
        // The name "Archive" gives the key "artifact-location.Archive". The same name gives the
        // same key again.
        const StorageKey key{"artifact-location." + name};
        std::optional<StorageBookmark> record;
        if (!path.empty()) {
            record = StorageBookmark{};
            record->key = key;
            record->recordedPath = path;
        }
        // A second grant of a name replaces its record, while a scan is appended below each time,
        // so the name would then have two scans.
        grants[key] = record;
        // Tests whether a value was given, not whether it is true: false still adds a scan, of an
        // unmounted folder, and no value leaves the folder unscanned.
        if (mounted) {
            LocationScan scan;
            scan.rootPath = path;
            scan.displayName = name;
            scan.isMounted = *mounted;
            scan.storageKey = key;
            scans.push_back(scan);
        }
        return key;
    }
    void changed() { notifyChanged(); }

    std::vector<VolumeDescriptor> volumes() const override { return volumesValue; }
    std::optional<std::string> volumeError() const override { return volumeErrorValue; }
    std::vector<StorageKey> registeredLocations() const override {
        std::vector<StorageKey> keys;
        // The keys come in the map's order, not in the order of the grants.
        for (const auto& [key, record] : grants) keys.push_back(key);
        return keys;
    }
    std::optional<StorageBookmark> bookmarkRecord(const StorageKey& key) const override {
        const auto found = grants.find(key);
        // An unregistered key and a registered one without a record both answer empty;
        // registeredLocations() tells them apart.
        return found == grants.end() ? std::nullopt : found->second;
    }
    std::vector<LocationScan> scannedLocations() const override { return scans; }
    bool isScanning() const override { return scanning; }
    std::optional<std::string> locationError() const override { return locationErrorValue; }
    std::optional<AddOutcome> lastAddOutcome() const override { return outcome; }
    std::optional<std::string> visualReviewNotice() const override { return reviewNotice; }
    std::optional<VolumeAssessmentReport> report(const std::string& path) override {
        const auto found = reports.find(path);
        if (found == reports.end()) return std::nullopt;
        return found->second;
    }
    std::optional<std::string> inFlight() const override { return inFlightValue; }
    std::optional<ReadSpotProgress> progress() const override { return progressValue; }
    std::optional<std::string> startError() const override { return startErrorValue; }
    ReadSpotTest::Configuration spotConfiguration() const override { return configuration; }

    void refreshVolumes() override { calls.push_back("refreshVolumes"); }
    void rescan() override { calls.push_back("rescan"); }
    void reloadReports(const std::vector<std::string>& paths) override {
        std::string call = "reloadReports";
        // The paths follow in the order given, as in "reloadReports /a /b"; an empty list logs the
        // bare name.
        for (const auto& path : paths) call += " " + path;
        calls.push_back(call);
    }
    void forgetLocation(const StorageKey& key) override {
        calls.push_back("forgetLocation " + key.rawValue);
        grants.erase(key);
        // The scans go together with the grant, so the folder does not stay in the scanned list
        // after it is forgotten. All scans with this key are removed.
        std::erase_if(scans, [&key](const LocationScan& scan) { return scan.storageKey == key; });
    }
    void renewLocationToken() override {
        calls.push_back("renewLocationToken");
        notifyChanged();
    }
    void setLocationError(std::optional<std::string> error) override {
        // The log tells setting from clearing but leaves out the text; a test reads that from
        // locationError(). The line is built before the move below, which takes the value out of
        // `error`.
        calls.push_back(error ? "setLocationError" : "clearLocationError");
        locationErrorValue = std::move(error);
        notifyChanged();
    }
    void setLastAddOutcome(std::optional<AddOutcome> value) override {
        calls.push_back(value ? "setLastAddOutcome" : "clearLastAddOutcome");
        outcome = std::move(value);
        notifyChanged();
    }
    void addLocation(const std::string& path) override {
        calls.push_back("addLocation " + path);
        // Replaces a scripted outcome with success for this path. No grant or scan is added, so a
        // test that expects the folder in the lists also calls grant().
        outcome = AddOutcome{AddOutcome::Added{path}};
        notifyChanged();
    }
    void forgetReport(const std::string& path) override {
        calls.push_back("forgetReport " + path);
        reports.erase(path);
        notifyChanged();
    }
    void cancelMeasurement() override {
        calls.push_back("cancelMeasurement");
        // Path and progress are cleared together before the notification, so a view does not see
        // progress without a measurement.
        inFlightValue.reset();
        progressValue.reset();
        notifyChanged();
    }
    void assessVolume(const StorageKey& key) override {
        calls.push_back("assessVolume " + key.rawValue);
        // The request is already logged at this point, but a running measurement is kept and
        // observers are not notified.
        if (inFlightValue) return;
        // Without a record there is no path to measure: nothing becomes in flight, yet observers
        // are still notified. Progress and reports stay as the test set them.
        if (const auto record = bookmarkRecord(key)) inFlightValue = record->recordedPath;
        notifyChanged();
    }
    void showModels() override { calls.push_back("showModels"); }
};

// A chooser that answers at once with a scripted folder (or a dismissal) and records the request.
class ScriptedFolderChooser : public FolderChooser {
public:
    // Empty stands for a dismissed chooser. The answer is kept, so repeated requests get the same
    // one until the test changes it.
    std::optional<std::string> answer;
    std::vector<Request> requests;
    void choose(QWidget*, const Request& request, Completion done) override {
        // Recorded before the completion runs, which happens inside this call: the completion can
        // already see its request, and the result is there when choose() returns.
        requests.push_back(request);
        done(answer);
    }
};

}  // namespace corvane::storagetesting
