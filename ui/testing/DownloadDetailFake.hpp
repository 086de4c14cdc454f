// A scripted application for the download detail page's tests: a model's transfers, the selection,
// which may be forgotten and what forgetting answers, with every call recorded.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/downloads/DownloadDetailSource.hpp"

namespace corvane {

class DownloadDetailFake final : public DownloadDetailSource {
public:
    // Latest first, as the application lists them.
    std::vector<DownloadTransferSummary> listed;
    // May name a job that is not listed: forgetTransfer leaves it as it is, and shownTransfer then
    // passes over it.
    std::optional<DownloadJobID> selected;
    std::optional<DownloadTransferSummary> draft;
    // The answer of the next forget; a forget also removes the job unless `forgetKeepsJob`.
    std::optional<std::string> forgetAnswer;
    bool forgetKeepsJob = false;
    std::vector<DownloadJobID> forgotten;
    std::vector<DownloadJobID> selections;
    std::function<void()> onForget;

    std::vector<DownloadTransferSummary> transfers(const ModelID&) const override { return listed; }
    // The selected transfer wins while it is listed, then the latest one, then the draft. With A
    // and B listed and B selected this gives B; once B is forgotten it gives A, and once A is gone
    // too, the draft.
    std::optional<DownloadTransferSummary> shownTransfer(const ModelID&) const override {
        for (const auto& transfer : listed)
            if (selected && transfer.job == selected) return transfer;
        if (!listed.empty()) return listed.front();
        return draft;
    }
    // Only a listed transfer that was cancelled, interrupted or failed qualifies; an unknown job
    // answers false.
    bool canForgetTransfer(const DownloadJobID& job) const override {
        const auto* transfer = find(job);
        if (!transfer) return false;
        const auto& value = transfer->state.value;
        return std::holds_alternative<DownloadState::Cancelled>(value) ||
               std::holds_alternative<DownloadState::Interrupted>(value) ||
               std::holds_alternative<DownloadState::Failed>(value);
    }
    // The call is recorded and announced even for a job that is not listed, but only a listed one
    // becomes the selection.
    void selectTransfer(const DownloadJobID& job) override {
        selections.push_back(job);
        if (find(job)) selected = job;
        changed();
    }
    // The hook runs first, while the job is still listed and not yet recorded. The change is
    // announced before the answer is returned, so the page may refresh inside this call. The
    // answer stays set for later calls, and canForgetTransfer is not consulted.
    std::optional<std::string> forgetTransfer(const DownloadJobID& job) override {
        if (onForget) onForget();
        forgotten.push_back(job);
        if (!forgetKeepsJob)
            std::erase_if(listed, [&](const DownloadTransferSummary& transfer) { return transfer.job == job; });
        changed();
        return forgetAnswer;
    }
    // An empty outer value means the job is not listed; an empty inner one means it is listed
    // without a destination.
    std::optional<std::optional<std::string>> destinationOfJob(const DownloadJobID& job) const override {
        if (const auto* transfer = find(job)) return transfer->destinationPath;
        return std::nullopt;
    }
    void setOnChange(std::function<void()> onChange) override { onChange_ = std::move(onChange); }
    void changed() const {
        if (onChange_) onChange_();
    }

private:
    // The pointer leads into the list, so it holds only until the list changes.
    const DownloadTransferSummary* find(const DownloadJobID& job) const {
        for (const auto& transfer : listed)
            if (transfer.job == job) return &transfer;
        return nullptr;
    }
    std::function<void()> onChange_;
};

}  // namespace corvane
