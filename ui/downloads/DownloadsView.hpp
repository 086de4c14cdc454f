// The downloads page: every listed transfer in its own section (kept per job and updated in place,
// so progress never rebuilds it and its kept-files recount reruns only when its status phrase
// changes), the restore status above them, the forget confirmation and the destination sheet that
// a stopped transfer's continue button opens; an empty state leads to the catalog.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "ui/downloads/DownloadsPageModel.hpp"
#include "ui/model-page/ModelPublisherIdentity.hpp"

class QLabel;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace corvane {

class CVInlineNote;
class CVProgressBar;
class CVStatusLine;
class CVText;

// One transfer's section.
class DownloadTransferSection : public QWidget {
public:
    using Perform = std::function<void(TransferActionKind)>;
    using Open = std::function<void()>;
    DownloadTransferSection(Perform perform, Open openDetails, Open openModel, std::function<void()> refreshModels,
                            QWidget* parent = nullptr);
    // Shows `value`; only the parts whose values changed are replaced.
    void update(const DownloadsSectionValue& value, bool offersModelRefresh, bool refreshingModels);
    QList<QPushButton*> actionButtons() const;
    CVProgressBar* progress() const { return progress_; }
    // The header's publisher mark and status line, and the interruption note (none without one).
    ModelPublisherMark* publisherMark() const;
    CVStatusLine* statusLine() const;
    CVInlineNote* note() const;

    static constexpr int markSize = 32;

private:
    Perform perform_;
    QWidget* markHolder_ = nullptr;
    CVText* name_ = nullptr;
    QWidget* statusHolder_ = nullptr;
    CVText* date_ = nullptr;
    QWidget* cardHolder_ = nullptr;
    QWidget* noteHolder_ = nullptr;
    QWidget* block_ = nullptr;
    QLabel* headline_ = nullptr;
    QLabel* meta_ = nullptr;
    CVProgressBar* progress_ = nullptr;
    QLabel* sentence_ = nullptr;
    QLabel* path_ = nullptr;
    QWidget* links_ = nullptr;
    QWidget* operationHolder_ = nullptr;
    QLabel* reason_ = nullptr;
    QPushButton* refreshModels_ = nullptr;
    QWidget* actions_ = nullptr;
    ModelPublisherIdentity shownPublisher_ = ModelPublisherIdentity::unknown;
    PageStatusText shownHeader_;
    std::optional<TransferNoteValue> shownNote_;
    std::optional<TransferCardValue> shownCard_;
    std::optional<std::string> shownOperationError_;
    std::vector<TransferActionValue> shownActions_;
    bool firstUpdate_ = true;
};

class DownloadsView : public QWidget {
public:
    // Builds the destination sheet for a request; `onStarted` clears the request.
    using SheetFactory =
        std::function<QDialog*(const TransferDestinationRequest&, std::function<void()> onStarted, QWidget* parent)>;
    struct Navigation {
        std::function<void(const ModelID&)> openDetails;
        std::function<void(const ModelID&)> openModel;
        std::function<void()> browseModels;
    };

    DownloadsView(std::shared_ptr<DownloadsPageSource> source, SheetFactory sheets, Navigation navigation,
                  QWidget* parent = nullptr);
    ~DownloadsView() override;

    DownloadsPageModel& model() { return model_; }
    bool showsEmptyState() const;
    // The section of a listed job, if any.
    DownloadTransferSection* section(const DownloadJobID& job) const;
    QMessageBox* forgetDialog() const { return dialog_; }
    QDialog* destinationSheet() const { return sheet_; }
    QStringList shownTexts() const;

    void refresh();

private:
    void presentForget();
    void presentSheet();

    DownloadsPageModel model_;
    SheetFactory sheets_;
    Navigation navigation_;
    QStackedLayout* stack_ = nullptr;
    QWidget* empty_ = nullptr;
    QWidget* page_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QWidget* restore_ = nullptr;
    QWidget* restoring_ = nullptr;
    std::map<DownloadJobID, DownloadTransferSection*> sections_;
    std::map<DownloadJobID, std::string> statusLines_;
    QPointer<QMessageBox> dialog_;
    QPointer<QDialog> sheet_;
    std::optional<DownloadJobID> sheetJob_;
};

}  // namespace corvane
