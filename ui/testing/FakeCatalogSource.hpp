// A scripted catalog source for the catalog pages' tests: inputs and lookups set by the test,
// notifications sent on demand, operations logged, and the refresh and resolution tasks finished
// by the test.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/catalog/CatalogSource.hpp"
#include "ui/testing/FakeModelPageSource.hpp"

namespace corvane::catalog_testing {

// Serves catalog lookups from in-memory maps and a public CatalogInputs, and holds asynchronous
// work open until the test ends it. A refresh or resolution queues its handle and callback;
// finishRefresh and finishResolution then take the oldest one, so work ends in the order it was
// started. State changed through the methods here is announced by them, but after writing state or
// a map directly the test must call notify(). Observers are held weakly and last as long as the
// token that observe() returned.
class FakeCatalogSource : public CatalogSource {
public:
    CatalogInputs state;
    std::map<std::string, CatalogEntry> entriesByModel;
    // Entries pinned to a publication, keyed by "<repoID>@<revision>".
    std::map<std::string, CatalogEntry> entriesByPublication;
    std::map<std::string, DownloadState> states;
    std::map<std::string, PlatformFitness> fitnessByModel;
    std::map<std::string, double> secondsPerToken;
    std::vector<std::string> calls;
    // The same object goes to each caller of modelPageSource(), so a test can script the model
    // page and read its calls through this pointer.
    std::shared_ptr<model_page_testing::FakeModelPageSource> pageSource =
        std::make_shared<model_page_testing::FakeModelPageSource>();

    struct PendingRefresh {
        std::shared_ptr<MainTaskHandle> handle;
        std::function<void()> whenDone;
    };
    struct PendingResolution {
        PublishedModelReference published;
        std::shared_ptr<MainTaskHandle> handle;
        std::function<void(std::optional<std::string>)> finished;
    };
    std::vector<PendingRefresh> refreshes;
    std::vector<PendingResolution> resolutions;

    // Keys of entriesByPublication must have this form: repoID "org/m" at revision "r1" gives
    // "org/m@r1", so two revisions of one repository are separate entries.
    static std::string publicationKey(const PublishedModelReference& published) {
        return published.repository.repoID + "@" + published.repository.revision;
    }

    CatalogInputs inputs() const override { return state; }
    std::shared_ptr<void> observe(std::function<void()> changed) override {
        auto observer = std::make_shared<std::function<void()>>(std::move(changed));
        // Only a weak reference is stored. Once the caller drops the returned token, notify()
        // passes over the entry, so a page that goes away needs no unsubscribe call.
        observers_.push_back(observer);
        return observer;
    }
    void notify() {
        for (const auto& weak : observers_)
            if (auto observer = weak.lock()) (*observer)();
    }

    std::optional<CatalogEntry> catalogEntry(const ModelID& model) const override {
        const auto found = entriesByModel.find(model.description());
        if (found == entriesByModel.end()) return std::nullopt;
        return found->second;
    }
    std::optional<CatalogEntry> catalogEntry(const PublishedModelReference& published) const override {
        const auto found = entriesByPublication.find(publicationKey(published));
        if (found == entriesByPublication.end()) return std::nullopt;
        return found->second;
    }
    DownloadState downloadState(const ModelID& model) const override {
        const auto found = states.find(model.description());
        // A model without a scripted state counts as not started, so tests set up only the models
        // whose download matters.
        return found == states.end() ? DownloadState{DownloadState::NotStarted{}} : found->second;
    }
    PlatformFitness fitness(const CatalogEntry& entry) const override {
        const auto found = fitnessByModel.find(entry.id().description());
        return found == fitnessByModel.end()
                   ? PlatformFitness{PlatformFitness::Verdict::runnable, "Runs on this device.", 0, std::nullopt}
                   : found->second;
    }
    std::optional<double> latestSecondsPerToken(const ModelID& model) const override {
        const auto found = secondsPerToken.find(model.description());
        if (found == secondsPerToken.end()) return std::nullopt;
        return found->second;
    }

    std::shared_ptr<MainTaskHandle> refreshPublishedModels(std::function<void()> whenDone) override {
        calls.push_back("refresh");
        // State and queue are updated before notify(), so an observer called from here already
        // sees the refresh as running and finds it in refreshes.
        state.isRefreshingPublishedModels = true;
        state.didAttemptPublishedModelLoadThisLaunch = true;
        auto handle = std::make_shared<MainTaskHandle>();
        refreshes.push_back({handle, std::move(whenDone)});
        notify();
        return handle;
    }
    // Ends the oldest running refresh with a new list (live) or an error (list kept).
    void finishRefresh(std::optional<std::vector<PublishedModelReference>> list,
                       std::optional<std::string> error = std::nullopt) {
        if (refreshes.empty()) return;
        auto refresh = refreshes.front();
        // The copy taken above keeps the callback alive once the queue entry is gone, and erasing
        // first lets whenDone start another refresh without disturbing this one.
        refreshes.erase(refreshes.begin());
        state.isRefreshingPublishedModels = false;
        // A list that is present but empty replaces the old one; nullopt keeps both the old list
        // and its origin.
        if (list) {
            state.sortedPublishedModels = *list;
            state.publishedModelsOrigin = ModelCatalogSnapshot::Origin::live;
        }
        // Assigned in each case, so a refresh that ends without an error clears an earlier one.
        state.catalogError = error;
        if (refresh.whenDone) refresh.whenDone();
        notify();
    }
    std::shared_ptr<MainTaskHandle> applyCatalogRefresh(
        const PublishedModelReference& published, std::function<void(std::optional<std::string>)> finished) override {
        calls.push_back("resolve " + published.id.description());
        auto handle = std::make_shared<MainTaskHandle>();
        resolutions.push_back({published, handle, std::move(finished)});
        return handle;
    }
    // Ends the oldest resolution: none is success, a text a failure; a cancelled one reports nothing.
    void finishResolution(std::optional<std::string> failure) {
        if (resolutions.empty()) return;
        auto resolution = resolutions.front();
        resolutions.erase(resolutions.begin());
        // The entry has left the queue even when it was cancelled, so the next call reaches the
        // next resolution. No state changes and no observer is told here; the outcome travels
        // through finished alone, which must hold a function.
        if (!resolution.handle->isCancelled()) resolution.finished(std::move(failure));
    }
    void rescan() override { calls.push_back("rescan"); }
    void setCatalogSort(CatalogSortOrder sort) override {
        // An order other than size is logged as "sort Name".
        calls.push_back(sort == CatalogSortOrder::size ? "sort Size" : "sort Name");
        state.catalogSort = sort;
        notify();
    }
    std::shared_ptr<ModelPageSource> modelPageSource() override { return pageSource; }

private:
    std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

}  // namespace corvane::catalog_testing
