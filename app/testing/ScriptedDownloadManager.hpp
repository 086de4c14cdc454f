// A download service for controller tests: each call does what the test scripted (answer, throw,
// or wait at a gate the test opens), counts its calls, and event streams are fed by the test.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "hub/jobs/DownloadManaging.hpp"

namespace corvane::testing {

// A door a scripted call waits at until the test opens it.
class ScriptedGate {
public:
    void open();
    void waitOpen();
    // Whether a call is waiting at the gate now.
    bool hasWaiter() const;
    // Blocks until a call waits at the gate.
    void waitForWaiter() const;

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool open_ = false;
    int waiters_ = 0;
};

class ScriptedDownloadManager final : public DownloadManaging {
public:
    std::function<DownloadPlan(const ModelDescriptor&)> onMakePlan;
    std::function<DownloadJobID(const DownloadPlan&, const DownloadDestination&, const DownloadOptions&)> onStart;
    std::function<void(const DownloadJobID&)> onPause;
    std::function<void(const DownloadJobID&)> onResume;
    std::function<void(const DownloadJobID&, bool)> onCancel;
    std::function<VerificationReport(const DownloadJobID&, VerificationDepth)> onVerify;
    std::function<KeptFiles(const DownloadPlan&, const std::string&)> onKeptFilesByPlan;
    std::function<std::optional<KeptFiles>(const DownloadJobID&)> onKeptFilesByJob;
    // Restore and job listing: empty answers when unset.
    std::function<DownloadRestoreReport()> onRestorePersistedJobs;
    std::function<std::vector<DownloadJobSummary>()> onJobs;

    // Feeds the newest stream handed out for the job; false when there is none.
    bool emit(const DownloadJobID& job, const DownloadEvent& event);
    void finishEvents(const DownloadJobID& job);
    // Whether the newest stream of the job has ended (its consumer cancelled it or it finished).
    bool eventStreamEnded(const DownloadJobID& job) const;
    int calls(const std::string& name) const;

    DownloadPlan makePlan(const ModelDescriptor& model) override;
    DownloadPreflight preflight(const DownloadPlan& plan, const std::string& destination,
                                const DownloadOptions& options) override;
    DownloadJobID start(const DownloadPlan& plan, const DownloadDestination& destination,
                        const DownloadOptions& options) override;
    AsyncStream<DownloadEvent> events(const DownloadJobID& job) override;
    void pause(const DownloadJobID& job) override;
    void resume(const DownloadJobID& job, std::shared_ptr<StorageScope> scope) override;
    void cancel(const DownloadJobID& job, bool keepPartials) override;
    VerificationReport verify(const DownloadJobID& job, VerificationDepth depth) override;
    void repair(const DownloadJobID& job, const VerificationReport& report) override;
    std::vector<DownloadJobSummary> jobs() override;
    DownloadRestoreReport restorePersistedJobs() override;
    KeptFiles keptFiles(const DownloadPlan& plan, const std::string& destination) override;
    std::optional<KeptFiles> keptFiles(const DownloadJobID& job) override;

private:
    void count(const std::string& name);

    mutable std::mutex lock_;
    std::map<std::string, int> calls_;
    struct Feed {
        std::shared_ptr<AsyncStream<DownloadEvent>::Continuation> continuation;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::map<DownloadJobID, Feed> feeds_;
};

}  // namespace corvane::testing
