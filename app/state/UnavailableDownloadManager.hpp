// The stand-by download service of a launch whose downloads could not be set up (or were refused):
// every request fails with the reason, no job is listed and every event stream ends at once.
#pragma once

#include <stdexcept>
#include <string>

#include "hub/jobs/DownloadManaging.hpp"

namespace corvane {

// "downloads are unavailable: <reason>".
class DownloadServiceUnavailableError : public std::runtime_error {
public:
    explicit DownloadServiceUnavailableError(std::string reason);
    const std::string& reason() const noexcept { return reason_; }
    bool operator==(const DownloadServiceUnavailableError& other) const { return reason_ == other.reason_; }

private:
    std::string reason_;
};

class UnavailableDownloadManager final : public DownloadManaging {
public:
    explicit UnavailableDownloadManager(std::string error) : error_(std::move(error)) {}
    const std::string& error() const noexcept { return error_; }

    DownloadPlan makePlan(const ModelDescriptor& model) override;
    DownloadPreflight preflight(const DownloadPlan& plan, const std::string& destination,
                                const DownloadOptions& options) override;
    DownloadJobID start(const DownloadPlan& plan, const DownloadDestination& destination,
                        const DownloadOptions& options) override;
    // Finished at once, without an event.
    AsyncStream<DownloadEvent> events(const DownloadJobID& job) override;
    void pause(const DownloadJobID& job) override;
    void resume(const DownloadJobID& job, std::shared_ptr<StorageScope> scope) override;
    void cancel(const DownloadJobID& job, bool keepPartials) override;
    VerificationReport verify(const DownloadJobID& job, VerificationDepth depth) override;
    void repair(const DownloadJobID& job, const VerificationReport& report) override;
    // Empty.
    std::vector<DownloadJobSummary> jobs() override;
    DownloadRestoreReport restorePersistedJobs() override;
    // What the destination already holds of the plan, as the real manager counts it.
    KeptFiles keptFiles(const DownloadPlan& plan, const std::string& destination) override;
    // None.
    std::optional<KeptFiles> keptFiles(const DownloadJobID& job) override;

private:
    [[noreturn]] void refuse() const;
    std::string error_;
};

}  // namespace corvane
