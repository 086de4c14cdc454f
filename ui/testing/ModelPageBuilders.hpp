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

// The defaults describe a complete copy, 10 of 10 expected files; pass fewer files for a partial
// copy, or no expected count for one whose total is unknown. Nothing is read from disk, so the
// path need not exist. The model ID is the same as in descriptor() and inputs(), which makes the
// three fit together without further setup.
inline DiscoveredArtifact copy(std::string rootPath, ArtifactVerification verification, std::int64_t fileCount = 10,
                               std::optional<std::int64_t> expectedFileCount = 10,
                               std::uint64_t bytesOnDisk = 4'000'000'000ULL) {
    DiscoveredArtifact artifact;
    artifact.rootPath = std::move(rootPath);
    // The location is the parent folder of the copy: "/media/Archive/kimi" gives "/media/Archive",
    // the root of the first location in inputs(). A path without a slash becomes its own location,
    // and "/kimi" gives an empty one. setCopies() compares this text with the location roots.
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

inline KeptFiles keptFiles(KeptFiles::Destination destination, std::int64_t complete = 0,
                           std::uint64_t completeBytes = 0, std::int64_t partial = 0, std::uint64_t partialBytes = 0) {
    // Starts from the empty value for this destination with a default plan, then overwrites the
    // four counters. Counts and bytes are not checked against each other, so a test must pass
    // pairs that agree.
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
    // Payload and metadata are kept apart: 120 + 4 files make 124 in total. These totals are
    // independent of the 10 files and 4 GB that copy() uses by default.
    value.payloadBytes = 600'000'000'000ULL;
    value.metadataBytes = 1'000'000;
    value.payloadFileCount = 120;
    value.metadataFileCount = 4;
    value.licenseName = "Modified MIT (see LICENSE)";
    return value;
}

}  // namespace corvane::model_page_testing

#include "ui/model-page/ModelPageInputs.hpp"

namespace corvane::model_page_testing {

inline CatalogEntry entry(ModelDescriptor value = descriptor()) {
    CatalogEntry result;
    result.descriptor = std::move(value);
    return result;
}

inline ModelPageTransferFacts transfer(DownloadState state, std::optional<std::string> destinationPath = std::nullopt,
                                       std::optional<KeptFiles> kept = std::nullopt) {
    ModelPageTransferFacts facts;
    // A new ID on each call, so two transfers built from equal arguments still differ in their
    // job.
    facts.jobID = DownloadJobID::random();
    facts.state = std::move(state);
    facts.destinationPath = std::move(destinationPath);
    facts.keptFiles = std::move(kept);
    return facts;
}

// A catalog model with nothing on disk and no transfer.
inline ModelPageInputs inputs() {
    ModelPageInputs value;
    value.modelID = ModelID{"kimi-k3"};
    value.entry = entry();
    value.fitness.verdict = PlatformFitness::Verdict::runnable;
    value.locations = {{"/media/Archive", "Archive", true}, {"/media/Spare", "Spare", false}};
    return value;
}

// The page's copies: the given ones, mounted when their location is.
inline void setCopies(ModelPageInputs& value, std::vector<DiscoveredArtifact> copies) {
    // Copied rather than moved, because the loop below still reads the parameter.
    value.copies = copies;
    // Cleared first so that a second call replaces the mounted copies. They are worked out once,
    // from the locations as they are now: set the locations before the copies, and call this again
    // after changing a location. The match is on the exact root, so a copy at
    // "/media/Archive/sub/kimi" does not count as mounted under "/media/Archive".
    value.mountedCopies.clear();
    for (const auto& copy : copies)
        for (const auto& location : value.locations)
            if (location.rootPath == copy.locationPath && location.isMounted) value.mountedCopies.push_back(copy);
}

}  // namespace corvane::model_page_testing
