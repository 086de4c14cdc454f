// Small builders of the values the model page reads: copies, kept files, snapshots, descriptors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/downloads/DownloadState.hpp"
#include "catalog/descriptor/ModelDescriptor.hpp"
#include "hub/kept-files/KeptFiles.hpp"
#include "storage-locations/discovery/DiscoveryReport.hpp"

namespace corvane::model_page_testing {

inline DiscoveredArtifact copy(std::string rootPath, ArtifactVerification verification,
                               std::int64_t fileCount = 10, std::optional<std::int64_t> expectedFileCount = 10,
                               std::uint64_t bytesOnDisk = 4'000'000'000ULL) {
    DiscoveredArtifact artifact;
    artifact.rootPath = std::move(rootPath);
    const auto slash = artifact.rootPath.rfind('/');
    artifact.locationPath = slash == std::string::npos ? artifact.rootPath : artifact.rootPath.substr(0, slash);
    artifact.model = ModelID{"kimi-k3"};
    artifact.displayName = "Kimi K3";
    artifact.bytesOnDisk = bytesOnDisk;
    artifact.fileCount = fileCount;
    artifact.expectedFileCount = expectedFileCount;
    artifact.verification = verification;
    return artifact;
}

inline KeptFiles keptFiles(KeptFiles::Destination destination, std::int64_t complete = 0, std::uint64_t completeBytes = 0,
                           std::int64_t partial = 0, std::uint64_t partialBytes = 0) {
    KeptFiles kept = KeptFiles::nothingKept(std::move(destination), DownloadPlan{});
    kept.completeFileCount = complete;
    kept.completeBytes = completeBytes;
    kept.partialFileCount = partial;
    kept.partialBytes = partialBytes;
    return kept;
}

inline ProgressSnapshot snapshot(std::int64_t filesDone, std::int64_t filesTotal, double bytesPerSecond = 0,
                                 std::uint64_t totalBytes = 0) {
    ProgressSnapshot progress;
    progress.filesDone = filesDone;
    progress.filesTotal = filesTotal;
    progress.bytesPerSecond = bytesPerSecond;
    progress.totalBytes = totalBytes;
    return progress;
}

inline ModelDescriptor descriptor(std::string id = "kimi-k3", std::string displayName = "Kimi K3") {
    ModelDescriptor value;
    value.id = ModelID{std::move(id)};
    value.displayName = std::move(displayName);
    value.architecture = ModelArchitecture::kimiK3MoE;
    value.layout = ArtifactLayout::k3FlagshipLayerStreams;
    value.source = ModelSource::huggingFaceRepo({"moonshotai/Kimi-K3", std::string(40, 'a')});
    value.payloadBytes = 600'000'000'000ULL;
    value.metadataBytes = 1'000'000;
    value.payloadFileCount = 120;
    value.metadataFileCount = 4;
    value.licenseName = "Modified MIT (see LICENSE)";
    return value;
}

}  // namespace corvane::model_page_testing
