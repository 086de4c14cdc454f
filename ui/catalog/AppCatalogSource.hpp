// The catalog pages' source over the application state: the published list, the catalog's error
// state, the scans and the local catalog read from `AppModel`, with every change of the state or its
// installed models passed on, the pages' operations handed to the state, and the model pages' real
// destination picker, transfer details page and memory dial.
#pragma once

#include <memory>

#include "app/state/AppModel.hpp"
#include "ui/catalog/CatalogSource.hpp"
#include "ui/reveal/FolderRevealer.hpp"
#include "ui/storage/FolderChooser.hpp"

namespace corvane {

class AppCatalogSource : public CatalogSource {
public:
    // The destination picker asks `chooser` for folders; the folder dialog when it is null.
    AppCatalogSource(std::shared_ptr<AppModel> model, std::shared_ptr<FolderRevealer> revealer,
                     std::shared_ptr<FolderChooser> chooser = nullptr);

    static CatalogSortOrder sortOrder(AppModel::CatalogSort sort);

    CatalogInputs inputs() const override;
    std::shared_ptr<void> observe(std::function<void()> changed) override;
    std::optional<CatalogEntry> catalogEntry(const ModelID& model) const override;
    std::optional<CatalogEntry> catalogEntry(const PublishedModelReference& published) const override;
    DownloadState downloadState(const ModelID& model) const override;
    PlatformFitness fitness(const CatalogEntry& entry) const override;
    std::optional<double> latestSecondsPerToken(const ModelID& model) const override;
    std::shared_ptr<MainTaskHandle> refreshPublishedModels(std::function<void()> whenDone) override;
    std::shared_ptr<MainTaskHandle> applyCatalogRefresh(
        const PublishedModelReference& published, std::function<void(std::optional<std::string>)> finished) override;
    void rescan() override;
    void setCatalogSort(CatalogSortOrder sort) override;
    std::shared_ptr<ModelPageSource> modelPageSource() override;
    ModelPageViews modelPageViews() override;

private:
    std::shared_ptr<AppModel> model_;
    std::shared_ptr<FolderRevealer> revealer_;
    std::shared_ptr<FolderChooser> chooser_;
    std::shared_ptr<ModelPageSource> pageSource_;
};

}  // namespace corvane
