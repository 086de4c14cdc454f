// What the storage settings page shows for each granted folder and each mounted drive, worked out
// without widgets: titles, symbols, status sentences and tones, the drive that holds a folder, free
// space and traits, the measurement's phase and fraction, and the add outcome's sentence.
#pragma once

#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/installed/InstalledModels.hpp"
#include "platform/json/DateText.hpp"
#include "storage-locations/assessment/ReadSpotTest.hpp"
#include "storage-locations/assessment/VolumeAssessmentReport.hpp"
#include "storage-locations/discovery/DiscoveryReport.hpp"
#include "storage-locations/ledger/StorageBookmark.hpp"
#include "storage-locations/space/VolumeDescriptor.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/page/PageStatus.hpp"

namespace corvane {

struct StorageFolderRow {
    StorageKey key;
    std::optional<std::string> path;
    QString title;
    // The path, or "path not recorded".
    QString pathText;
    std::string symbol;
    CVPageStatusTone tone = CVPageStatusTone::attention;
    QString sentence;
    bool isMounted = false;
    // A measurement of this folder is running.
    bool measuring = false;
    std::optional<VolumeAssessmentReport> report;
    // The assessment block is shown (a report, a running measurement or a mounted folder).
    bool showsAssessment = false;
    // Why the mounted folder lists no model Corvane can run; none when it lists one.
    std::optional<QString> modelsNote;
};

// `scans` are the last scan's locations; `report` the one held for the folder's path.
StorageFolderRow storageFolderRow(const StorageKey& key, const std::optional<StorageBookmark>& record,
                                  const std::vector<LocationScan>& scans,
                                  const std::optional<VolumeAssessmentReport>& report,
                                  const std::vector<VolumeDescriptor>& volumes,
                                  const std::optional<std::string>& inFlight, SystemTime now,
                                  const std::map<std::string, std::string>& unrecognizedReasons = {});

// The volume whose mount path holds `path` as whole path components ("/mnt/data" holds
// "/mnt/data/x", not "/mnt/data2/x"); the longest mount path wins, the earlier on equal length.
std::optional<VolumeDescriptor> volumeHolding(const std::string& path, const std::vector<VolumeDescriptor>& volumes);

struct StorageDriveRow {
    QString title;
    QString mountPath;
    std::string symbol;
    // "Internal", "Removable", "Ejectable", "Read-only" as they apply.
    std::vector<QString> figures;
    std::optional<QString> writeRefusal;
    QString freeText;
    CVDynamicColor freeColor = CVColor::ink;
};
StorageDriveRow storageDriveRow(const VolumeDescriptor& volume);

// "starting…", "choosing files to read", "sequential reads, … so far", "scattered reads, … so far".
QString measurePhaseText(const std::optional<ReadSpotProgress>& progress);
// Bytes read over bytes planned, within 0 ... 1; 0 without progress or plan.
double measureFraction(const std::optional<ReadSpotProgress>& progress);
// Sequential bytes plus count times size of the scattered reads (negatives as 0, saturating).
std::uint64_t plannedMeasureBytes(const ReadSpotTest::Configuration& configuration);
QString measureHelpText(const ReadSpotTest::Configuration& configuration);

QString removalConfirmationMessage(const QString& displayName);

QString addOutcomeSentence(const InstalledModels::AddOutcome& outcome);
CVPageStatusTone addOutcomeTone(const InstalledModels::AddOutcome& outcome);
// Added or already registered: the outcome line offers "View models".
bool addOutcomeSucceeded(const InstalledModels::AddOutcome& outcome);

}  // namespace corvane
