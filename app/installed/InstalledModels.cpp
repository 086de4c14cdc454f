/*
 * Keeps model folders registered as storage bookmarks and publishes scans of them through observed
 * fields. addLocation stores a bookmark and calls rescan, which raises isScanning_ and starts
 * scanBody; that task scans on a worker, comes back through a weak pointer and hands its result to
 * finishScan. finishScan lowers the flag, then starts the pending scan or turns to the queued
 * download proofs. The flags have no lock, so scans stay one at a time only while calls remain on
 * the main executor.
 */
#include "app/installed/InstalledModels.hpp"

#include "app/installed/UnrecognizedLocations.hpp"

#include <algorithm>

#include "platform/paths/PathNormaliser.hpp"
#include "storage-locations/locator/ArtifactLocator.hpp"
#include "storage-locations/manager/StorageScope.hpp"

namespace corvane {
InstalledModels::InstalledModels(std::shared_ptr<StorageManaging> storage, ModelCatalogSnapshot catalog,
                                 std::shared_ptr<ArtifactVerificationLedger> ledger, MainTaskExecutors executors)
    : executors_(std::move(executors)),
      storage_(std::move(storage)),
      catalog_(std::move(catalog)),
      ledger_(std::move(ledger)) {}

// A shared_ptr must own the object, because rescan hands weak_from_this() to its task; without an
// owner that pointer is empty and results are dropped. The constructor is private, so make_shared
// can't reach it.
std::shared_ptr<InstalledModels> InstalledModels::make(std::shared_ptr<StorageManaging> storage,
                                                       ModelCatalogSnapshot catalog,
                                                       std::shared_ptr<ArtifactVerificationLedger> ledger,
                                                       MainTaskExecutors executors) {
    return std::shared_ptr<InstalledModels>(
        new InstalledModels(std::move(storage), std::move(catalog), std::move(ledger), std::move(executors)));
}

std::vector<std::string> InstalledModels::pathComponents(const std::string& path) {
    std::vector<std::string> components;
    const std::string normalised = normalisePathLexically(path);
    std::size_t start = 0;
    // The bound includes size() for a trailing slash: "/" drops an empty piece, goes on at 1,
    // finds no slash and ends with no components.
    while (start <= normalised.size()) {
        const std::size_t end = normalised.find('/', start);
        std::string piece = normalised.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) components.push_back(std::move(piece));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return components;
}

std::vector<StorageKey> InstalledModels::registeredLocations() const {
    std::vector<StorageKey> keys;
    for (const StorageKey& key : storage_->rememberedKeys()) {
        if (key.rawValue.starts_with(locationKeyPrefix)) keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end(),
              [](const StorageKey& a, const StorageKey& b) { return a.rawValue < b.rawValue; });
    return keys;
}

std::optional<std::string> InstalledModels::registeredLocation(const std::string& path) const {
    const std::vector<std::string> wanted = pathComponents(path);
    for (const StorageKey& key : registeredLocations()) {
        const auto record = storage_->bookmark(key);
        if (!record) continue;
        const std::vector<std::string> folder = pathComponents(record->recordedPath);
        // Whole components are compared, so /data/models contains /data/models/a but not
        // /data/models-old. With nested folders the lowest key wins, not the deepest folder.
        if (folder.size() <= wanted.size() && std::equal(folder.begin(), folder.end(), wanted.begin())) {
            return record->recordedPath;
        }
    }
    return std::nullopt;
}

void InstalledModels::addLocation(const std::string& folder) {
    for (const StorageKey& key : registeredLocations()) {
        const auto record = storage_->bookmark(key);
        if (!record || record->recordedPath != folder) continue;
        try {
            // Resolving only tests that the bookmark still opens, so the scope goes back at once.
            // When it throws, the key is forgotten and the folder is registered anew below.
            const auto scope = storage_->resolveBookmark(key);
            if (scope) scope->release();
            setLastAddOutcome(AddOutcome{AddOutcome::AlreadyRegistered{folder}});
            return;
        } catch (const std::exception&) {
            storage_->forgetLocation(key);
            setLocationObservationToken(Uuid::random());
        }
    }
    const StorageKey key{std::string(locationKeyPrefix) + Uuid::random().text()};
    std::shared_ptr<StorageScope> scope;
    try {
        scope = storage_->openScopeForURL(folder);
        storage_->rememberLocation(folder, key);
        // Resolved once right away, so a bookmark that can't be opened again is reported here as a
        // failed add.
        if (auto resolved = storage_->resolveBookmark(key)) resolved->release();
    } catch (const std::exception& error) {
        if (scope) scope->release();
        storage_->forgetLocation(key);
        setLocationObservationToken(Uuid::random());
        setLocationError(std::string(error.what()));
        setLastAddOutcome(AddOutcome{AddOutcome::Failed{error.what()}});
        return;
    }
    setLocationObservationToken(Uuid::random());
    setLocationError(std::nullopt);
    setLastAddOutcome(AddOutcome{AddOutcome::Added{folder}});
    rescan();
    if (scope) scope->release();
}

void InstalledModels::rescan() {
    // The running scan works on the catalog copied at its start, so a later request needs another
    // scan; three requests meanwhile still leave one pending.
    if (isScanning_) {
        setRescanPending(true);
        return;
    }
    setIsScanning(true);
    std::move(scanBody(weak_from_this(), scanOperation_, storage_, catalog_, ledger_)).start(executors_);
}

MainTask InstalledModels::scanBody(std::weak_ptr<InstalledModels> weak, ScanOperation operation,
                                   std::shared_ptr<StorageManaging> storage, ModelCatalogSnapshot catalog,
                                   std::shared_ptr<ArtifactVerificationLedger> ledger) {
    // Every local of a task body is declared before its first await; the call captures them by
    // reference (they live in the task's frame).
    std::pair<DiscoveryReport, std::map<std::string, std::string>> scan;
    bool scanned = false;
    std::shared_ptr<InstalledModels> self;
    try {
        scan = co_await onWorker([&operation, &storage, &catalog, &ledger](const CancellationToken&) {
            DiscoveryReport report = operation ? operation(*storage, catalog, ledger)
                                               : ArtifactLocator(catalog, ledger, 2).scanRegisteredLocations(*storage);
            // Must precede the return, which moves the report away.
            auto reasons = corvane::unrecognizedLocationReasons(report);
            return std::pair(std::move(report), std::move(reasons));
        });
        scanned = true;
    } catch (const std::exception&) {
        scanned = false;  // the scan describes unreadable folders in its report; anything else keeps the last one
    }
    self = weak.lock();
    if (self) {
        if (scanned) {
            self->finishScan(std::move(scan.first), std::move(scan.second));
        } else {
            // A failed scan hands back the previous report and reasons, so the flag is still
            // lowered and a pending scan still starts.
            self->finishScan(self->report_, self->unrecognizedReasons_);
        }
    }
}

void InstalledModels::finishScan(DiscoveryReport report, std::map<std::string, std::string> unrecognizedReasons) {
    // Stored before the report, so code reacting to the report finds the matching reasons.
    unrecognizedReasons_ = std::move(unrecognizedReasons);
    setReport(report);
    observation_.assignAlways(scanCount_, scanCount_ + 1);
    // Lowered before the callback and the pending check; a rescan from either would otherwise only
    // be marked pending.
    setIsScanning(false);
    if (onReportChanged_) onReportChanged_(report_);
    if (rescanPending_) {
        // Cleared first, or each finished scan would start another.
        setRescanPending(false);
        rescan();
        return;
    }
    recordPendingDownloadEvidence();
}

void InstalledModels::acceptDownloadEvidence(const DownloadVerificationProof& proof) {
    // A later proof for the same root replaces the earlier one. The map is changed in place rather
    // than through assign, hence the explicit notifyChange.
    pendingDownloadEvidence_.insert_or_assign(normalisePathLexically(proof.rootPath), proof);
    observation_.notifyChange();
    rescan();
}

}  // namespace corvane
