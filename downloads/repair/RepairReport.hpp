// Whether a verification report describes exactly one job's plan, so that a repair may act on it:
// the report names the job and its model, the plan still validates against the job's folder,
// every planned file is listed in exactly one result category with the plan's own sizes and
// digests, and the byte total to fetch again adds up. Yields the files to fetch again.
#pragma once

#include <string>
#include <vector>

#include "downloads/anchored/ArtifactAnchoring.hpp"
#include "downloads/validation/CaseSensitivity.hpp"
#include "hub/plans/DownloadPlan.hpp"
#include "hub/verification-report/VerificationReport.hpp"

namespace corvane {

// One planned file to fetch again.
struct RepairTarget {
    std::string path;
    bool operator==(const RepairTarget&) const = default;
};

// What the check reads of a job's record.
struct RepairRecord {
    DownloadPlan plan;
    // The folder the job writes into (as handed to plan validation) and its saved path.
    std::string destinationDirectory;
    std::string destinationPath;
    std::string artifactRoot;
    ArtifactRootIdentity artifactRootIdentity;
};

// The report's paths to fetch again, in their order; throws DownloadError invalidOption (field,
// value, what is allowed) at the first rule the report breaks, or plan validation's own refusal.
std::vector<RepairTarget> validateRepairReport(const DownloadJobID& job, const VerificationReport& report,
                                               const RepairRecord& record,
                                               const CaseSensitivityProbe& probe = systemCaseSensitivityProbe());

}  // namespace corvane
