// Everything the model page reads of one model, gathered into plain values each time the state
// changes: the catalog entry, fitness and availability, the transfers, the copies and their
// locations, verification and removal in flight, runs and the volume assessment.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/downloads/DownloadState.hpp"
#include "catalog/fitness/PlatformFitness.hpp"
#include "conversations/documents/RunRecord.hpp"
#include "conversations/fixtures/CatalogEntry.hpp"
#include "hub/jobs/DownloadJobID.hpp"
#include "hub/kept-files/KeptFiles.hpp"
#include "platform/json/DateText.hpp"
#include "storage-locations/discovery/DiscoveryReport.hpp"
#include "ui/model-page/ModelReadiness.hpp"
#include "verification/verifier/ArtifactVerifier.hpp"

namespace corvane {

// One download controller of the model as the page reads it.
struct ModelPageTransferFacts {
    std::optional<DownloadJobID> jobID;
    DownloadState state{DownloadState::NotStarted{}};
    std::optional<std::string> destinationPath;
    std::optional<std::string> volumeName;
    std::optional<KeptFiles> keptFiles;
    std::optional<std::string> operationError;
    // The plan's total when the controller holds a plan.
    std::optional<std::uint64_t> planTotalBytes;
    std::optional<std::uint64_t> measuredBytes;
    bool hasVerificationTask = false;
    SystemTime updatedAt{};
    // The application allows forgetting this job (cancelled, interrupted or failed).
    bool canForget = false;

    bool operator==(const ModelPageTransferFacts&) const = default;
};

struct ModelPageLocation {
    std::string rootPath;
    std::string displayName;
    bool isMounted = false;
    bool operator==(const ModelPageLocation&) const = default;
};

// The projection of the volume that holds the preferred copy, when it has one for this model.
struct ModelPageAssessmentFacts {
    double secondsPerTokenLow = 0;
    double secondsPerTokenHigh = 0;
    std::optional<std::string> volumeName;
    SystemTime assessedAt{};
    std::optional<std::string> linkText;
    bool operator==(const ModelPageAssessmentFacts&) const = default;
};

struct ModelPageInputs {
    ModelID modelID;
    std::optional<CatalogEntry> entry;
    PlatformFitness fitness;
    ModelRunAvailability availability = ModelRunAvailability::notFoundByScan;

    // The controller the page speaks of, and every controller of the model in order.
    std::optional<ModelPageTransferFacts> current;
    std::vector<ModelPageTransferFacts> transfers;

    std::vector<DiscoveredArtifact> copies;
    std::vector<DiscoveredArtifact> mountedCopies;
    std::vector<ModelPageLocation> locations;
    SystemTime scannedAt{};
    std::optional<DiscoveredArtifact> preferredCopy;

    std::optional<std::string> verificationInFlight;
    // The record of digests verification checks when it is not the publisher's (a sample made on
    // this machine).
    std::optional<std::string> localDigestRecord;
    std::optional<ArtifactVerificationProgress> verificationProgress;
    bool hasCopyVerificationTask = false;
    std::map<std::string, std::string> verificationOutcome;
    std::optional<DiscoveredArtifact> removalInFlight;
    std::map<std::string, std::string> removalOutcome;
    std::map<std::string, std::string> removalBlocker;

    bool hasRuntime = false;
    bool hasBudgetPlan = false;
    std::vector<RunRecord> runRecords;  // newest first
    std::optional<std::string> downloadStartBlocker;
    std::optional<ModelPageAssessmentFacts> assessment;
    SystemTime now{};

    bool operator==(const ModelPageInputs&) const = default;
};

}  // namespace corvane
