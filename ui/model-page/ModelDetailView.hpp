// The model page: the column header with its back control, the scrolling content, the destination
// sheet and the four confirmations (verify every file, re-verify the download, remove a copy,
// forget a transfer). It owns the pending values; every way of closing a dialog clears its value,
// and a confirming button clears it before its work is queued.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "ui/model-page/ModelDetailPage.hpp"

namespace corvane {

class MacColumnHeader;

class ModelDetailView : public QWidget {
public:
    // Builds the destination sheet for the model; it calls `onStarted` once a download started.
    using DestinationSheetFactory =
        std::function<QDialog*(const ModelID& model, std::function<void()> onStarted, QWidget* parent)>;

    // Without a sheet factory the download button presents nothing; without a memory section
    // factory the page has no memory section.
    struct Options {
        std::function<void()> dismiss;
        std::function<void()> showTransferDetails;
        DestinationSheetFactory destinationSheet;
        ModelDetailPage::MemorySectionFactory memorySection;
    };

    ModelDetailView(std::shared_ptr<ModelPageSource> source, ModelID modelID, Options options,
                    QWidget* parent = nullptr);
    ~ModelDetailView() override;

    // The view state.
    bool showingDestination() const { return showingDestination_; }
    const std::optional<DiscoveredArtifact>& pendingFullVerification() const { return pendingFullVerification_; }
    bool pendingDownloadVerification() const { return pendingDownloadVerification_; }
    const std::optional<DiscoveredArtifact>& pendingRemoval() const { return pendingRemoval_; }
    const std::optional<DownloadJobID>& pendingForget() const { return pendingForget_; }
    const std::optional<std::string>& forgetWarning() const { return forgetWarning_; }

    void setShowingDestination(bool showing);
    void setPendingFullVerification(std::optional<DiscoveredArtifact> copy);
    void setPendingDownloadVerification(bool pending);
    void setPendingRemoval(std::optional<DiscoveredArtifact> copy);
    void setPendingForget(std::optional<DownloadJobID> job);

    ModelPageModel* model() const { return model_; }
    ModelDetailPage* page() const { return page_; }
    MacColumnHeader* columnHeader() const { return header_; }
    // The confirmation on screen, if any, and the destination sheet.
    QMessageBox* dialog() const { return dialog_; }
    QDialog* destinationSheet() const { return sheet_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    enum class Confirmation { fullVerification, downloadVerification, removal, forget };
    void present(Confirmation which);
    void confirm(Confirmation which);
    void clear(Confirmation which);
    void closeDialog();

    ModelPageModel* model_ = nullptr;
    ModelDetailPage* page_ = nullptr;
    MacColumnHeader* header_ = nullptr;
    Options options_;
    bool showingDestination_ = false;
    std::optional<DiscoveredArtifact> pendingFullVerification_;
    bool pendingDownloadVerification_ = false;
    std::optional<DiscoveredArtifact> pendingRemoval_;
    std::optional<DownloadJobID> pendingForget_;
    std::optional<std::string> forgetWarning_;
    QPointer<QMessageBox> dialog_;
    std::optional<Confirmation> dialogKind_;
    QPointer<QDialog> sheet_;
};

}  // namespace corvane
