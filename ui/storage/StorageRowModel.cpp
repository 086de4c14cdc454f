/*
 * Turns scan results, recorded grants, volume descriptors and reports into display rows and
 * sentences, with no widgets and no state kept between calls. storageFolderRow does the joining:
 * it finds the folder's scan by key and its drive through volumeHolding, then picks symbol, tone
 * and sentence from what was found. storageDriveRow works from a single descriptor. The measure
 * functions describe a running or planned read test, and the add-outcome functions word the result
 * of an add request and choose its tone. Missing input arrives as an empty optional and leaves as
 * a fallback text, not as an error.
 */
#include "ui/storage/StorageRowModel.hpp"

#include <algorithm>

#include "display-text/CVFormat.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

QString storageText(const std::string& text) { return QString::fromStdString(text); }

// The mount path without trailing slashes ("/" stays "/").
std::string storageMountRoot(std::string mount) {
    while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
    // "/mnt/data//" comes back as "/mnt/data"; an empty mount stays empty, and volumeHolding skips
    // it.
    return mount;
}

// Expects a mount already trimmed by storageMountRoot, because the boundary test looks at the
// character right after it.
bool storageHolds(const std::string& mount, const std::string& path) {
    // The root needs its own case: for "/home" the general test would look for a slash at index 1
    // and find "h".
    if (mount == "/") return !path.empty() && path.front() == '/';
    if (path.size() < mount.size() || path.compare(0, mount.size(), mount) != 0) return false;
    // With the 9-character mount "/mnt/data", index 9 of "/mnt/data/x" is a slash and matches,
    // while in "/mnt/data2/x" it is "2" and does not.
    return path.size() == mount.size() || path[mount.size()] == '/';
}

}  // namespace

std::optional<VolumeDescriptor> volumeHolding(const std::string& path, const std::vector<VolumeDescriptor>& volumes) {
    const VolumeDescriptor* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& volume : volumes) {
        const std::string mount = storageMountRoot(volume.mountPath);
        if (mount.empty() || !storageHolds(mount, path)) continue;
        // Lengths are compared after trimming, so extra slashes win nothing. For "/mnt/data/x",
        // "/" scores 1 and "/mnt/data" scores 9; the strict comparison keeps the earlier volume on
        // a tie.
        if (best == nullptr || mount.size() > bestLength) {
            best = &volume;
            bestLength = mount.size();
        }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

// Fills the path first, since the report, the drive lookup and the path text all depend on it. A
// grant without a record still gets a row, titled by its scan or its raw key.
StorageFolderRow storageFolderRow(const StorageKey& key, const std::optional<StorageBookmark>& record,
                                  const std::vector<LocationScan>& scans,
                                  const std::optional<VolumeAssessmentReport>& report,
                                  const std::vector<VolumeDescriptor>& volumes,
                                  const std::optional<std::string>& inFlight, SystemTime now,
                                  const std::map<std::string, std::string>& unrecognizedReasons) {
    StorageFolderRow row;
    row.key = key;
    if (record) row.path = record->recordedPath;
    const auto scan = std::find_if(scans.begin(), scans.end(),
                                   [&key](const LocationScan& candidate) { return candidate.storageKey == key; });
    const bool hasScan = scan != scans.end();
    // A key that the last scan does not list counts as not mounted.
    row.isMounted = hasScan && scan->isMounted;
    // Without a path the report is dropped, so a row that has a report also has a path.
    row.report = row.path ? report : std::nullopt;
    row.title = hasScan ? storageText(scan->displayName) : storageText(row.path.value_or(key.rawValue));
    row.pathText = row.path ? storageText(*row.path) : QStringLiteral("path not recorded");
    const auto volume = row.path ? volumeHolding(*row.path, volumes) : std::nullopt;
    if (!row.isMounted) {
        row.symbol = "externaldrive.badge.xmark";
    } else {
        // An internal symbol needs a matching volume that says it is internal; no match or no
        // answer gives the external one.
        row.symbol = volume && volume->isInternal == true ? "internaldrive" : "externaldrive";
    }
    // The report's free space is what the drive had when it was measured; a drive the list below
    // shows now has its current figure, so the two never disagree on one page.
    if (row.report && row.isMounted && volume) {
        // This changes the row's own copy of the report; the caller's report keeps its measured
        // figures.
        row.report->space.optimisticBytes = volume->space.optimisticBytes;
        row.report->space.dependableBytes = volume->space.dependableBytes;
        row.report->space.totalBytes = volume->space.totalBytes;
    }
    // The order of these cases matters: a missing path outranks the mount state, and the last
    // mounted case may read the report because the case before it took each mounted row without
    // one.
    if (!row.path) {
        row.tone = CVPageStatusTone::attention;
        row.sentence = QStringLiteral("This grant records no path. Remove it and add the folder again.");
    } else if (row.isMounted && (!row.report || !row.report->spot)) {
        // A report whose read test did not run measured no rate: its card says why.
        row.tone = CVPageStatusTone::ready;
        row.sentence = QStringLiteral("Mounted, read rate not measured");
    } else if (row.isMounted) {
        row.tone = CVPageStatusTone::ready;
        row.sentence =
            QStringLiteral("Mounted, assessed ") + storageText(CVFormat::timeAgo(row.report->assessedAt, now));
    } else {
        row.tone = CVPageStatusTone::attention;
        row.sentence = QStringLiteral("Not connected. Plug the drive in, or remove the folder.");
    }
    if (hasScan && row.isMounted) {
        // Reasons are looked up by the scan's root path, not by the recorded path or the key.
        if (const auto reason = unrecognizedReasons.find(scan->rootPath); reason != unrecognizedReasons.end())
            row.modelsNote = storageText(reason->second);
    }
    row.measuring = inFlight && row.path && *inFlight == *row.path;
    row.showsAssessment = row.report.has_value() || row.measuring || row.isMounted;
    return row;
}

StorageDriveRow storageDriveRow(const VolumeDescriptor& volume) {
    StorageDriveRow row;
    row.title = storageText(volume.name.value_or(volume.mountPath));
    row.mountPath = storageText(volume.mountPath);
    row.symbol = volume.isInternal == true ? "internaldrive" : "externaldrive";
    if (volume.isInternal == true) row.figures.push_back(QStringLiteral("Internal"));
    if (volume.space.isRemovable) row.figures.push_back(QStringLiteral("Removable"));
    if (volume.isEjectable == true) row.figures.push_back(QStringLiteral("Ejectable"));
    if (volume.space.isReadOnly) row.figures.push_back(QStringLiteral("Read-only"));
    if (volume.writeRefusal) row.writeRefusal = storageText(*volume.writeRefusal);
    const auto& space = volume.space;
    // The optimistic figure is used only from 1 byte up. With optimistic 0 and dependable 500 the
    // row shows the 500; with optimistic 0 and no dependable figure it says unknown; with
    // dependable 0 or below it says there is no free space.
    if (space.optimisticBytes && *space.optimisticBytes >= 1) {
        row.freeText = storageText(CVFormat::signedBytes(*space.optimisticBytes)) + QStringLiteral(" free");
    } else if (!space.dependableBytes) {
        row.freeText = QStringLiteral("free space unknown");
        row.freeColor = CVColor::warning;
    } else if (*space.dependableBytes >= 1) {
        row.freeText = storageText(CVFormat::signedBytes(*space.dependableBytes)) + QStringLiteral(" free");
    } else {
        row.freeText = QStringLiteral("no free space");
    }
    return row;
}

QString measurePhaseText(const std::optional<ReadSpotProgress>& progress) {
    if (!progress) return QStringLiteral("starting\u2026");
    switch (progress->phase) {
        case ReadSpotProgress::Phase::choosingTargets:
            return QStringLiteral("choosing files to read");
        case ReadSpotProgress::Phase::sequential:
            return QStringLiteral("sequential reads, ") + storageText(CVFormat::bytes(progress->bytesRead)) +
                   QStringLiteral(" so far");
        case ReadSpotProgress::Phase::scattered:
            return QStringLiteral("scattered reads, ") + storageText(CVFormat::bytes(progress->bytesRead)) +
                   QStringLiteral(" so far");
    }
    return QStringLiteral("starting\u2026");
}

double measureFraction(const std::optional<ReadSpotProgress>& progress) {
    // A plan of 0 bytes returns here, before the division. Further down, 120 bytes read of 100
    // planned is capped at 1.0.
    if (!progress || progress->plannedBytes == 0) return 0;
    return std::min(static_cast<double>(progress->bytesRead) / static_cast<double>(progress->plannedBytes), 1.0);
}

std::uint64_t plannedMeasureBytes(const ReadSpotTest::Configuration& configuration) {
    const auto nonNegative = [](std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); };
    // For example, 1000 sequential bytes plus 4 scattered reads of 50 give 1200, and a count of -4
    // gives 1000. An overflowing product becomes UINT64_MAX, and the addition below then stays at
    // that maximum.
    const std::uint64_t scattered =
        checkedMultiply(nonNegative(configuration.scatteredReadCount), nonNegative(configuration.scatteredReadBytes))
            .value_or(UINT64_MAX);
    return checkedAdd(configuration.sequentialBytes, scattered).value_or(UINT64_MAX);
}

QString measureHelpText(const ReadSpotTest::Configuration& configuration) {
    return QStringLiteral("Read about ") + storageText(CVFormat::bytes(plannedMeasureBytes(configuration))) +
           QStringLiteral(
               " from files already on this volume and report its sequential and scattered read rates. "
               "Nothing is written.");
}

QString removalConfirmationMessage(const QString& displayName) {
    return QStringLiteral("Models stored only in ") + displayName +
           QStringLiteral(" will no longer be available until you add this folder again. No files will be deleted.");
}

QString addOutcomeSentence(const InstalledModels::AddOutcome& outcome) {
    using Outcome = InstalledModels::AddOutcome;
    if (const auto* added = std::get_if<Outcome::Added>(&outcome.value))
        return QStringLiteral("Added ") + storageText(added->path) + QStringLiteral(".");
    if (const auto* already = std::get_if<Outcome::AlreadyRegistered>(&outcome.value))
        return storageText(already->path) + QStringLiteral(" was already registered.");
    if (const auto* failed = std::get_if<Outcome::Failed>(&outcome.value))
        return QStringLiteral("That folder could not be registered: ") + storageText(failed->description);
    // Reached by each outcome that is none of the three above, so a new alternative would also be
    // worded as no folder chosen.
    return QStringLiteral("No folder was chosen, so nothing was registered.");
}

bool addOutcomeSucceeded(const InstalledModels::AddOutcome& outcome) {
    return std::holds_alternative<InstalledModels::AddOutcome::Added>(outcome.value) ||
           std::holds_alternative<InstalledModels::AddOutcome::AlreadyRegistered>(outcome.value);
}

CVPageStatusTone addOutcomeTone(const InstalledModels::AddOutcome& outcome) {
    return addOutcomeSucceeded(outcome) ? CVPageStatusTone::ready : CVPageStatusTone::attention;
}

}  // namespace corvane
