// The manager's destination questions: will a plan fit in a folder, and how much of it is there.
#include "downloads/anchored/Refusals.hpp"
#include "downloads/manager/DownloadManager.hpp"
#include "downloads/preflight/DiskScan.hpp"
#include "downloads/preflight/PreflightFigures.hpp"

namespace corvane {

DownloadPreflight DownloadManager::preflight(const DownloadPlan& plan, const std::string& destination,
                                             const DownloadOptions& options) {
    refuseAfterShutdown();
    // Held through the validation and the disk scan, so the job table cannot change meanwhile. The
    // private step below takes no lock itself.
    Lock lock(lock_);
    validateDownloadOptions(options);
    const ValidatedPlan validated = validate(plan, destination, std::nullopt, std::nullopt);
    return preflightDestination(plan, destination, options, validated);
}

DownloadPreflight DownloadManager::preflightDestination(const DownloadPlan& plan, const std::string& destination,
                                                        const DownloadOptions& options,
                                                        const ValidatedPlan& validated) const {
    const std::string folder = destinationFolderPath(destination);
    const StorageInfo info = services_.storage->storageInfo(folder);
    // Without a root identity there is no folder to scan, so nothing counts as present.
    const std::uint64_t present =
        validated.rootIdentity ? keptFilesOnDisk(plan, validated.physicalRoot, *validated.rootIdentity).completeBytes
                               : 0;
    // Complete files need no new space: with 10 GB planned and 4 GB present, 6 GB is required. If
    // more is present than planned the result is 0, where an unsigned subtraction would wrap to a
    // huge demand.
    const std::uint64_t required = validated.totalBytes >= present ? validated.totalBytes - present : 0;
    const std::uint64_t headroom = options.freeSpaceHeadroomBytes(FreeSpace::fromStorageInfo(info));
    validateSpaceDemand(required, headroom);
    const SpaceVerdict verdict = services_.storage->spaceVerdict(required, folder, headroom);
    return makePreflight(info, required, present, headroom, destinationRefusals(info, verdict));
}

KeptFiles DownloadManager::keptFiles(const DownloadPlan& plan, const std::string& destination) {
    using Destination = KeptFiles::Destination;
    std::string folder;
    try {
        folder = destinationFolderPath(destination);
    } catch (const DownloadError& error) {
        return KeptFiles::nothingKept(Destination{Destination::Unreadable{error.what()}}, plan);
    }
    const Destination state = validateDestinationDirectory(folder);
    // Leaves before lock_ is taken; a destination that is not present is answered with its state
    // and nothing kept.
    if (!std::holds_alternative<Destination::Present>(state.value)) return KeptFiles::nothingKept(state, plan);
    Lock lock(lock_);
    try {
        const ValidatedPlan validated = validate(plan, destination, std::nullopt, std::nullopt);
        // The destination exists but validation found no root in it, which is reported as missing;
        // the identity must not be dereferenced below.
        if (!validated.rootIdentity) return KeptFiles::nothingKept(Destination{Destination::Missing{}}, plan);
        return keptFilesOnDisk(plan, validated.physicalRoot, *validated.rootIdentity);
    } catch (const std::exception& error) {
        // A failed validation or scan becomes an unreadable destination with its message, so a
        // caller showing the figures gets an answer and not an exception.
        return KeptFiles::nothingKept(Destination{Destination::Unreadable{error.what()}}, plan);
    }
}

std::optional<KeptFiles> DownloadManager::keptFiles(const DownloadJobID& id) {
    std::optional<DownloadJobState> record;
    {
        Lock lock(lock_);
        // The table's record wins over the stored one. It is copied out so that lock_ is free
        // before the other overload, which locks it again.
        if (const auto found = jobs_.find(id); found != jobs_.end()) record = found->second.state;
    }
    if (!record) {
        try {
            record = services_.stateStore->load(id);
        } catch (const std::exception&) {
            // A store that fails to load is treated like one without the record, and the caller
            // gets nothing.
            record.reset();
        }
    }
    if (!record) return std::nullopt;
    if (record->destinationBookmark) {
        std::shared_ptr<StorageScope> scope;
        try {
            scope = services_.storage->openScopeForBookmarkData(*record->destinationBookmark).scope;
        } catch (const std::exception&) {
            // A bookmark that cannot be opened is no failure: control falls through to the saved
            // path at the end.
            scope.reset();
        }
        if (scope) {
            // If the record says /A and the bookmark now opens /B, the files in /B are not counted
            // as this job's; the answer is unreadable with the reason.
            const bool same = standardisedPath(scope->url()) == standardisedPath(record->destinationPath);
            std::optional<KeptFiles> result;
            if (same) {
                result = keptFiles(record->plan, scope->url());
            } else {
                result = KeptFiles::nothingKept(KeptFiles::Destination{KeptFiles::Destination::Unreadable{
                                                    "the saved destination now resolves to a different folder"}},
                                                record->plan);
            }
            // Released only after the scan, because the files are read while the scope is open.
            scope->release();
            return result;
        }
    }
    return keptFiles(record->plan, record->destinationPath);
}

}  // namespace corvane
