/*
 * Turns the facts of a volume and a job's byte figures into the result of a destination check.
 * Each function works only from its arguments and keeps no state. The refusal list must be
 * complete before makePreflight is called, because whether the job fits is derived from that list
 * alone.
 */
#include "downloads/preflight/PreflightFigures.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "downloads/anchored/Refusals.hpp"

namespace corvane {

StorageInfoSnapshot storageSnapshot(const StorageInfo& info) {
    // The values are passed by position, so their order must follow that of StorageInfoSnapshot.
    return StorageInfoSnapshot{info.resolvedPath,
                               info.volumeName,
                               info.volumeMountPath,
                               info.filesystemType,
                               info.volumeTotalBytes,
                               info.volumeAvailableBytes,
                               info.volumeAvailableBytesForImportantUsage,
                               info.volumeIsReadOnly,
                               info.volumeIsRemovable,
                               info.pathIsWritable};
}

void validateSpaceDemand(std::uint64_t requiredBytes, std::uint64_t headroomBytes) {
    std::uint64_t sum = 0;
    // The overflow test comes first because a wrapped sum could look small enough to pass. The
    // second test refuses sums that fit in 64 unsigned bits but not in signed ones: 2^63 - 1
    // passes, one byte more does not.
    if (__builtin_add_overflow(requiredBytes, headroomBytes, &sum) ||
        sum > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        refuseOption("downloadPlan.requiredBytesPlusHeadroom",
                     std::to_string(requiredBytes) + " + " + std::to_string(headroomBytes),
                     "a byte total representable by the storage capacity API");
    }
}

std::vector<DownloadError> destinationRefusals(const StorageInfo& info, const SpaceVerdict& verdict) {
    std::vector<DownloadError> refusals;
    // A path that does not exist yet is not refused here, whatever its writable flag says.
    if (info.pathExists && !info.pathIsWritable) {
        refusals.push_back(notWritable(info.resolvedPath, "the filesystem reports it as not writable"));
    }
    // The verdict adds at most one refusal, so the list holds two at most. Space that could not be
    // determined also counts as a refusal, and a verdict of neither kind adds nothing.
    if (const auto* refused = std::get_if<SpaceVerdict::Refused>(&verdict.value)) {
        refusals.push_back(refused->error);
    } else if (const auto* unknown = std::get_if<SpaceVerdict::Unknown>(&verdict.value)) {
        refusals.push_back(DownloadError(DownloadError::SpaceUnknown{info.resolvedPath, unknown->reason}));
    }
    return refusals;
}

DownloadPreflight makePreflight(const StorageInfo& info, std::uint64_t requiredBytes, std::uint64_t presentBytes,
                                std::uint64_t headroomBytes, std::vector<DownloadError> refusals) {
    DownloadPreflight preflight;
    preflight.destination = info.resolvedPath;
    preflight.storage = storageSnapshot(info);
    preflight.requiredBytes = requiredBytes;
    preflight.alreadyPresentBytes = presentBytes;
    preflight.headroomBytes = headroomBytes;
    preflight.dependableFreeBytes = info.volumeAvailableBytes;
    // Read before the list is moved away on the next line. The byte figures are not compared here;
    // a shortage shows up only as a refusal in the list.
    preflight.fits = refusals.empty();
    preflight.refusals = std::move(refusals);
    return preflight;
}

}  // namespace corvane
