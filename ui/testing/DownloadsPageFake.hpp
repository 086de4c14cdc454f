// A scripted application for the downloads page's tests: listed transfers, restore state and
// problems, controller facts per job, and every operation the page calls, recorded.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/downloads/DownloadsPageSource.hpp"

namespace corvane {

// Answers the page's queries straight from public fields and appends each requested operation to
// calls, so a test sets the fields, lets the page act and then reads the log. Writing a field
// tells nobody: the test calls changed() afterwards to make the page read again. Pausing,
// resuming, cancelling and refreshing leave the fields as they were; forgetTransfer is the one
// operation that also edits them and notifies.
class DownloadsPageFake final : public DownloadsPageSource {
public:
    std::vector<TransferPresentation> listed;
    bool recovering = false;
    bool restoreCompleted = true;
    bool restores = false;
    std::optional<std::string> setupError;
    std::optional<std::string> serviceError;
    std::vector<DownloadRecoveryIssue> issues;
    bool liveRefresh = true;
    bool refreshing = false;
    // A job with no entry here has no controller facts and can't be forgotten, whatever its listed
    // state.
    std::map<DownloadJobID, TransferControllerFacts> controllers;
    // Each model's catalog repository.
    std::map<ModelID, std::string> repositories;
    // What forgetTransfer returns, nullopt unless a test sets it; the transfer is removed in
    // either case.
    std::optional<std::string> forgetAnswer;
    // Every call, as "<operation> <job text>" (or the operation alone).
    std::vector<std::string> calls;

    std::vector<TransferPresentation> transferPresentations() const override { return listed; }
    bool isRecoveringDownloads() const override { return recovering; }
    bool didCompleteDownloadRestore() const override { return restoreCompleted; }
    bool restoresPersistedDownloads() const override { return restores; }
    std::optional<std::string> downloadSetupError() const override { return setupError; }
    std::optional<std::string> downloadServiceError() const override { return serviceError; }
    std::vector<DownloadRecoveryIssue> downloadRecoveryIssues() const override { return issues; }
    bool allowsLiveCatalogRefresh() const override { return liveRefresh; }
    bool isRefreshingPublishedModels() const override { return refreshing; }
    std::optional<std::string> catalogRepositoryID(const ModelID& model) const override {
        const auto found = repositories.find(model);
        if (found == repositories.end()) return std::nullopt;
        return found->second;
    }
    std::optional<TransferControllerFacts> controller(const DownloadJobID& job) const override {
        const auto found = controllers.find(job);
        if (found == controllers.end()) return std::nullopt;
        return found->second;
    }
    // Needs both a controllers entry and a listed transfer for the job. The first listed match
    // decides: a cancelled, interrupted or failed one gives true, another state false, and a job
    // that isn't listed gives false.
    bool canForgetTransfer(const DownloadJobID& job) const override {
        if (!controllers.count(job)) return false;
        for (const auto& presentation : listed) {
            if (presentation.job != job) continue;
            const auto& state = presentation.state.value;
            return std::holds_alternative<DownloadState::Cancelled>(state) ||
                   std::holds_alternative<DownloadState::Interrupted>(state) ||
                   std::holds_alternative<DownloadState::Failed>(state);
        }
        return false;
    }
    std::optional<std::string> forgetTransfer(const DownloadJobID& job) override {
        calls.push_back("forget " + job.text());
        std::erase_if(listed, [&](const TransferPresentation& presentation) { return presentation.job == job; });
        controllers.erase(job);
        // Comes after both removals, so a page that reads again inside the callback no longer
        // finds the job.
        changed();
        return forgetAnswer;
    }
    void retryDownloadRestore() override { calls.push_back("retry"); }
    void refreshPublishedModels() override { calls.push_back("refreshModels"); }
    void refreshKeptFiles(const DownloadJobID& job) override { calls.push_back("keptFiles " + job.text()); }
    void pause(const DownloadJobID& job) override { calls.push_back("pause " + job.text()); }
    void resume(const DownloadJobID& job) override { calls.push_back("resume " + job.text()); }
    void cancel(const DownloadJobID& job) override { calls.push_back("cancel " + job.text()); }
    void cancelVerification(const DownloadJobID& job) override { calls.push_back("cancelVerification " + job.text()); }
    // Holds one callback: a second call replaces the first, and an empty function turns
    // notifications off.
    void setOnChange(std::function<void()> onChange) override { onChange_ = std::move(onChange); }
    void changed() const {
        if (onChange_) onChange_();
    }
    int callsStartingWith(const std::string& prefix) const {
        int count = 0;
        // rfind with position 0 can match only at the start of a call. The prefix "cancel" also
        // counts "cancelVerification j1", while "cancel " with its trailing space counts just the
        // cancel calls; an empty prefix counts all of them.
        for (const auto& call : calls) count += call.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }

private:
    std::function<void()> onChange_;
};

}  // namespace corvane
