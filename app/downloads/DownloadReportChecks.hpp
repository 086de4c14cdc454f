// The checks that tie a download's closing report and its finished summary to the job's
// immutable plan, job and folder before the controller believes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hub/events/DownloadProgress.hpp"
#include "hub/plans/DownloadPlan.hpp"
#include "hub/verification-report/VerificationReport.hpp"

namespace corvane {

// invalidOption "verificationReport.<field>" with `value`, allowed "the immutable download job and plan".
DownloadError verificationReportRejection(std::string_view field, std::string value);

// Throws the rejection of the first check the report fails: job, model, depth, distinct planned
// paths, result paths planned, each once, covering the plan, expected sizes and digests, refetch
// paths planned and their bytes summed without overflow to the report's figure.
void validateVerificationReport(const VerificationReport& report, const DownloadPlan& plan, const DownloadJobID& job,
                                VerificationDepth depth);

// invalidOption "downloadSummary" "inconsistent terminal authority", allowed "the current immutable job,
// plan and destination".
DownloadError downloadSummaryRejection();

// Whether a finished summary agrees with the controller's job and folder and with the plan, and
// its figures are sound (network not below wasted bytes, finite non-negative time and rate).
bool downloadSummaryAgrees(const DownloadSummary& summary, const std::optional<DownloadJobID>& job,
                           const std::optional<std::string>& destinationPath, const DownloadPlan& plan);

}  // namespace corvane
