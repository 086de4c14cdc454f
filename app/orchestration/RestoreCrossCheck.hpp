// The check that a restore of saved download jobs did what the download manager says: durable
// records before and after, the manager's report and its summaries are compared, each job's
// findings collected as lower-case sentences, and findings or failures turned into recovery issues.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/orchestration/TransferRecords.hpp"
#include "hub/events/DownloadProgress.hpp"
#include "hub/jobs/DownloadJobState.hpp"
#include "hub/jobs/JobStates.hpp"
#include "hub/plans/DownloadPlan.hpp"

namespace corvane {

using DownloadJobRecords = std::map<DownloadJobID, DownloadJobState>;
using DownloadJobSummaries = std::map<DownloadJobID, DownloadJobSummary>;

struct RestoreCrossCheck {
    // Each job's sentences, each at most once, in the order the rules find them.
    std::map<DownloadJobID, std::vector<std::string>> findings;
    // The first failure the report gives for each job it names as failed.
    std::map<DownloadJobID, DownloadRestoreFailure> firstFailures;
};

// Compares the four sources; reads nothing else and changes nothing.
RestoreCrossCheck crossCheckRestore(const DownloadJobRecords& before, const DownloadRestoreReport& report,
                                    const DownloadJobRecords& after, const DownloadJobSummaries& summaries);

// The first plausibility test of a restored job's progress that fails, as its sentence.
std::optional<std::string> validateRestoredProgress(const DownloadProgress& progress, const DownloadPlan& plan);

// One issue for a job with findings: its model from the record after (else before), the first
// failure's destination (else the record's), the findings joined with "; ".
DownloadRecoveryIssue recoveryIssue(const std::vector<std::string>& findings, const DownloadJobID& job,
                                    const DownloadJobRecords& before, const DownloadJobRecords& after,
                                    const std::map<DownloadJobID, DownloadRestoreFailure>& firstFailures);

// One issue for a restore failure the manager reported, with the failure's own reason.
DownloadRecoveryIssue recoveryIssue(const DownloadRestoreFailure& failure, const DownloadJobRecords& before,
                                    const DownloadJobRecords& after);

}  // namespace corvane
