// What the storage settings page and the storage cards read of the application and ask it to do:
// the mounted volumes, the granted folders with their bookmarks and scans, the add outcome, the
// drive assessments and their progress. The application state backs it; tests use a recording fake.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/installed/InstalledModels.hpp"
#include "storage-locations/assessment/ReadSpotTest.hpp"
#include "storage-locations/assessment/VolumeAssessmentReport.hpp"
#include "storage-locations/discovery/DiscoveryReport.hpp"
#include "storage-locations/ledger/StorageBookmark.hpp"
#include "storage-locations/space/VolumeDescriptor.hpp"

namespace corvane {

class StorageSettingsSource {
public:
    using AddOutcome = InstalledModels::AddOutcome;

    virtual ~StorageSettingsSource() = default;

    // Reads.
    virtual std::vector<VolumeDescriptor> volumes() const = 0;
    virtual std::optional<std::string> volumeError() const = 0;
    // The keys of the granted folders ("artifact-location." ...), sorted.
    virtual std::vector<StorageKey> registeredLocations() const = 0;
    virtual std::optional<StorageBookmark> bookmarkRecord(const StorageKey& key) const = 0;
    // The locations of the last scan, in scan order.
    virtual std::vector<LocationScan> scannedLocations() const = 0;
    // Why each scanned location that lists no runnable copy lists none, by location path.
    virtual std::map<std::string, std::string> unrecognizedLocationReasons() const { return {}; }
    virtual bool isScanning() const = 0;
    virtual std::optional<std::string> locationError() const = 0;
    virtual std::optional<AddOutcome> lastAddOutcome() const = 0;
    // Present in the review state, in which storage access is disabled.
    virtual std::optional<std::string> visualReviewNotice() const = 0;
    // The report held for a folder's path, else the ledger's.
    virtual std::optional<VolumeAssessmentReport> report(const std::string& locationPath) = 0;
    virtual std::optional<std::string> inFlight() const = 0;
    virtual std::optional<ReadSpotProgress> progress() const = 0;
    virtual std::optional<std::string> startError() const = 0;
    // The spot test's configuration in use.
    virtual ReadSpotTest::Configuration spotConfiguration() const = 0;

    // Operations.
    virtual void refreshVolumes() = 0;
    virtual void rescan() = 0;
    virtual void reloadReports(const std::vector<std::string>& locationPaths) = 0;
    // Forgets the folder's bookmark and ledger record; no file is touched.
    virtual void forgetLocation(const StorageKey& key) = 0;
    // Makes every reader of the registered locations read them again.
    virtual void renewLocationToken() = 0;
    virtual void setLocationError(std::optional<std::string> error) = 0;
    virtual void setLastAddOutcome(std::optional<AddOutcome> outcome) = 0;
    virtual void addLocation(const std::string& folderPath) = 0;
    virtual void forgetReport(const std::string& locationPath) = 0;
    // Cancels the running measurement, when there is one.
    virtual void cancelMeasurement() = 0;
    // Starts a measurement of the folder behind `key` without waiting for it.
    virtual void assessVolume(const StorageKey& key) = 0;
    // Shows the model catalog ("View models", "Find models").
    virtual void showModels() = 0;

    // Called after any of the values read above changed; the views refresh then. The token
    // removes the observer again (a view does so when it is destroyed).
    int addObserver(std::function<void()> observer) {
        observers_.emplace_back(++lastToken_, std::move(observer));
        return lastToken_;
    }
    void removeObserver(int token) {
        std::erase_if(observers_, [token](const auto& o) { return o.first == token; });
    }

protected:
    void notifyChanged() {
        const auto observers = observers_;
        for (const auto& [token, observer] : observers) observer();
    }

private:
    std::vector<std::pair<int, std::function<void()>>> observers_;
    int lastToken_ = 0;
};

}  // namespace corvane
