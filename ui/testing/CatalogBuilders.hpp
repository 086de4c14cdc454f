// Builders of the catalog pages' test values: published lists, location scans and volume
// descriptors (internal, external, read-only with a refusal, without free-space figures).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/service/ModelCatalogSource.hpp"
#include "storage-locations/discovery/DiscoveryReport.hpp"
#include "storage-locations/space/VolumeDescriptor.hpp"
#include "ui/testing/ModelPageBuilders.hpp"

namespace corvane::catalog_testing {

// The default revision is the letter b forty times, so references built without one share a
// revision and differ only in what the caller passes.
inline PublishedModelReference published(std::string id, std::string displayName, std::string repoID,
                                         std::string revision = std::string(40, 'b')) {
    return {ModelID{std::move(id)}, std::move(displayName), {std::move(repoID), std::move(revision)}};
}

// "Model 1" … "Model <count>" at "corvane/model-<n>".
inline std::vector<PublishedModelReference> publishedList(std::size_t count) {
    std::vector<PublishedModelReference> list;
    // Counting starts at 1 so that the id, the name and the repository carry the same number; a
    // count of 0 gives an empty list.
    for (std::size_t index = 1; index <= count; ++index)
        list.push_back(published("model-" + std::to_string(index), "Model " + std::to_string(index),
                                 "corvane/model-" + std::to_string(index)));
    return list;
}

// A copy of `model` in the location at `locationPath`.
inline DiscoveredArtifact copyOf(std::string model, std::string locationPath, ArtifactVerification verification,
                                 std::int64_t fileCount = 10, std::optional<std::int64_t> expectedFileCount = 10,
                                 std::uint64_t bytesOnDisk = 4'000'000'000ULL) {
    // The joined path is built before the two moves below, which give up the contents of
    // locationPath and model. With "/media/a" and "m" the copy lies at "/media/a/m", in location
    // "/media/a".
    auto artifact =
        model_page_testing::copy(locationPath + "/" + model, verification, fileCount, expectedFileCount, bytesOnDisk);
    artifact.locationPath = std::move(locationPath);
    artifact.model = ModelID{std::move(model)};
    return artifact;
}

// The artifacts are taken as they are: nothing here matches their locationPath with rootPath, so a
// caller passes the same path to copyOf and to this.
inline LocationScan scan(std::string rootPath, std::string displayName, bool isMounted,
                         std::vector<DiscoveredArtifact> artifacts = {}) {
    LocationScan value;
    value.rootPath = std::move(rootPath);
    value.displayName = std::move(displayName);
    value.isMounted = isMounted;
    value.artifacts = std::move(artifacts);
    return value;
}

// The two free-space figures differ, 120 GB optimistic against 100 GB dependable, so a test can
// tell which of them was read.
inline VolumeDescriptor internalVolume() {
    VolumeDescriptor volume;
    volume.mountPath = "/";
    volume.name = "System";
    volume.filesystemType = "ext4";
    volume.isInternal = true;
    volume.isEjectable = false;
    volume.space.optimisticBytes = 120'000'000'000LL;
    volume.space.dependableBytes = 100'000'000'000LL;
    // The internal flag exists on the volume and again in its space figures; both are set alike so
    // that readers of either agree.
    volume.space.isInternal = true;
    return volume;
}

// Here both figures are 2 TB, so the choice between them does not matter. The mount path contains
// a space, which code that handles paths has to keep.
inline VolumeDescriptor externalVolume() {
    VolumeDescriptor volume;
    volume.mountPath = "/media/user/Models Drive";
    volume.name = "Models Drive";
    volume.filesystemType = "exfat";
    volume.isInternal = false;
    volume.isEjectable = true;
    volume.space.optimisticBytes = 2'000'000'000'000LL;
    volume.space.dependableBytes = 2'000'000'000'000LL;
    volume.space.isRemovable = true;
    volume.space.isInternal = false;
    return volume;
}

// The refusal is set by hand beside the read-only flag, since nothing here derives one from the
// other. The internal and ejectable flags keep their defaults.
inline VolumeDescriptor readOnlyVolume() {
    VolumeDescriptor volume;
    volume.mountPath = "/media/user/DVD";
    volume.name = "DVD";
    volume.filesystemType = "iso9660";
    volume.space.optimisticBytes = 0;
    volume.space.dependableBytes = 0;
    volume.space.isReadOnly = true;
    volume.writeRefusal = VolumeDescriptor::readOnlyRefusal;
    return volume;
}

// No name, no file system, no free-space figures, internal flag absent.
inline VolumeDescriptor bareVolume() {
    VolumeDescriptor volume;
    volume.mountPath = "/mnt/scratch";
    return volume;
}

}  // namespace corvane::catalog_testing
