// The run of one download job: fetches the files still missing (smallest first, a sliding window
// of at most maximumConcurrentFiles transfers), then completes a cancellation, fails the job with
// the earliest error, records a pause, or verifies the whole job on disk and finishes it with a
// download summary (or fails it) from the report. Never throws.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "downloads/manager/DownloadManager.hpp"
#include "downloads/transfer/FileTransfer.hpp"

namespace corvane {

// `only`, when given, restricts the transfers to those repository paths (repair).
void runJob(DownloadManager& manager, const DownloadJobID& job, const std::optional<std::set<std::string>>& only,
            const FileTransferSeams& seams = {});

// The manager's run seam bound to runJob.
DownloadJobRun jobRun(FileTransferSeams seams = {});

}  // namespace corvane
