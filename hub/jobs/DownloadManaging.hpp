// The download service as the application sees it: planning, checking a destination, starting,
// listening to, pausing, resuming, cancelling, verifying and repairing jobs, listing them,
// restoring them after a relaunch, and what of a plan a folder already holds.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "catalog/descriptor/ModelDescriptor.hpp"
#include "hub/events/DownloadEventHub.hpp"
#include "hub/events/DownloadProgress.hpp"
#include "hub/jobs/DownloadJobID.hpp"
#include "hub/jobs/JobStates.hpp"
#include "hub/kept-files/KeptFiles.hpp"
#include "hub/options/DownloadOptions.hpp"
#include "hub/plans/DownloadPlan.hpp"
#include "hub/verification-report/VerificationReport.hpp"
#include "platform/concurrency/AsyncStream.hpp"

namespace corvane {

class StorageScope;

class DownloadManaging {
public:
    virtual ~DownloadManaging() = default;

    virtual DownloadPlan makePlan(const ModelDescriptor& model) = 0;
    virtual DownloadPreflight preflight(const DownloadPlan& plan, const std::string& destination,
                                        const DownloadOptions& options) = 0;
    virtual DownloadJobID start(const DownloadPlan& plan, const DownloadDestination& destination,
                                const DownloadOptions& options) = 0;
    // The job's retained events, then its later ones; ends after its final event.
    virtual AsyncStream<DownloadEvent> events(const DownloadJobID& job) = 0;
    virtual void pause(const DownloadJobID& job) = 0;
    virtual void resume(const DownloadJobID& job, std::shared_ptr<StorageScope> scope) = 0;
    virtual void cancel(const DownloadJobID& job, bool keepPartials) = 0;
    virtual VerificationReport verify(const DownloadJobID& job, VerificationDepth depth) = 0;
    virtual void repair(const DownloadJobID& job, const VerificationReport& report) = 0;
    // Ordered by the jobs' UUID texts.
    virtual std::vector<DownloadJobSummary> jobs() = 0;
    virtual DownloadRestoreReport restorePersistedJobs() = 0;
    virtual KeptFiles keptFiles(const DownloadPlan& plan, const std::string& destination) = 0;
    virtual std::optional<KeptFiles> keptFiles(const DownloadJobID& job) = 0;
};

}  // namespace corvane
