// The figures of a destination check: the storage snapshot a preflight carries, the refusal of a
// byte demand the storage capacity figures cannot represent, and the refusals of a volume's facts
// and space verdict in the order they are found.
#pragma once

#include <cstdint>
#include <vector>

#include "hub/jobs/JobStates.hpp"
#include "storage-locations/space/FreeSpace.hpp"
#include "storage/environment/StorageInfo.hpp"

namespace corvane {

StorageInfoSnapshot storageSnapshot(const StorageInfo& info);

// Throws invalidOption "downloadPlan.requiredBytesPlusHeadroom" when the sum overflows or passes
// the largest signed 64-bit value.
void validateSpaceDemand(std::uint64_t requiredBytes, std::uint64_t headroomBytes);

// Not writable (an existing path the file system reports so) first, then the verdict's refusal.
std::vector<DownloadError> destinationRefusals(const StorageInfo& info, const SpaceVerdict& verdict);

DownloadPreflight makePreflight(const StorageInfo& info, std::uint64_t requiredBytes, std::uint64_t presentBytes,
                                std::uint64_t headroomBytes, std::vector<DownloadError> refusals);

}  // namespace corvane
