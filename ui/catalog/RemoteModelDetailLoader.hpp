// Opens a published model that has no catalog entry here: asks the application to resolve it into
// the catalog, shows a loading state meanwhile, a failure card with "Try again" when that fails,
// and the model page as soon as the catalog holds the entry (whichever path brought it).
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "catalog/service/ModelCatalogSource.hpp"
#include "platform/concurrency/MainTask.hpp"
#include "ui/catalog/CatalogTexts.hpp"

class QAbstractButton;
class QVBoxLayout;

namespace corvane {

class CatalogSource;
class ModelDetailView;

class RemoteModelDetailLoader : public QWidget {
public:
    using PageFactory = std::function<QWidget*(const ModelID& model, QWidget* parent)>;

    RemoteModelDetailLoader(std::shared_ptr<CatalogSource> source, PublishedModelReference published,
                            PageFactory modelPage, QWidget* parent = nullptr);
    ~RemoteModelDetailLoader() override;

    const std::optional<std::string>& failure() const { return failure_; }
    int retryGeneration() const { return retryGeneration_; }
    PublishedLoaderState::Content content() const { return shown_; }
    QAbstractButton* tryAgainButton() const { return tryAgain_; }
    QWidget* modelPage() const { return page_; }
    // "Try again": clears the failure, then starts a new resolution.
    void retry();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void startResolution();
    void refresh();
    void clearContent();

    std::shared_ptr<CatalogSource> source_;
    PublishedModelReference published_;
    PageFactory modelPageFactory_;
    std::optional<std::string> failure_;
    int retryGeneration_ = 0;
    std::optional<int> startedGeneration_;
    std::shared_ptr<MainTaskHandle> task_;
    std::shared_ptr<void> observation_;
    QVBoxLayout* layout_ = nullptr;
    QWidget* contentWidget_ = nullptr;
    QWidget* page_ = nullptr;
    QAbstractButton* tryAgain_ = nullptr;
    PublishedLoaderState::Content shown_ = PublishedLoaderState::Content::loading;
    bool built_ = false;
};

}  // namespace corvane
