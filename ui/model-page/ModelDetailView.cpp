/*
 * Wraps the scrolling model page in a column with a header, and runs the destination sheet and the
 * confirmation boxes the page asks for. A page button calls a binding, which stores a pending
 * value through a setter; the setter opens a box, and the box's answer either drops the value or
 * passes it to confirm(), which starts the work on the source. At most one box is tracked at a
 * time, and its kind is kept beside the pointer so that a setter closes only its own box. The
 * sheet has a separate flag and pointer.
 */
#include "ui/model-page/ModelDetailView.hpp"

#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/page/PageStatus.hpp"
#include "ui/shell/ColumnHeaders.hpp"

namespace corvane {
namespace {

// A string_view need not end in a null byte, so the length is passed along with the pointer.
QString qModelDetailView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

}  // namespace

ModelDetailView::ModelDetailView(std::shared_ptr<ModelPageSource> source, ModelID modelID, Options options,
                                 QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
    // The model comes first because the header title and the page below both read from it.
    model_ = new ModelPageModel(std::move(source), std::move(modelID), this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    header_ = new MacColumnHeader(
        qModelDetailView(ModelDetailPageHeader::title(model_->inputs())), false,
        [this] {
            if (options_.dismiss) options_.dismiss();
        },
        nullptr, this);
    layout->addWidget(header_);
    layout->addWidget(new CVHairline(this));

    ModelPageBindings bindings;
    // The bindings capture this view, so the page never opens a dialog itself and only goes
    // through the setters here.
    bindings.showDestination = [this] { setShowingDestination(true); };
    bindings.requestFullVerification = [this](const DiscoveredArtifact& copy) { setPendingFullVerification(copy); };
    bindings.requestDownloadVerification = [this] { setPendingDownloadVerification(true); };
    bindings.requestRemoval = [this](const DiscoveredArtifact& copy) { setPendingRemoval(copy); };
    bindings.requestForget = [this](const DownloadJobID& job) { setPendingForget(job); };
    // The page pulls the warning through this call when it needs it, so a new value shows only
    // after the page is updated.
    bindings.forgetWarning = [this] { return forgetWarning_; };
    bindings.showTransferDetails = [this] {
        if (options_.showTransferDetails) options_.showTransferDetails();
    };
    // Created without a parent because setWidget() below hands ownership to the scroll area.
    page_ = new ModelDetailPage(model_, std::move(bindings), options_.memorySection);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("model-page");
    // The page takes the viewport's width. With the horizontal bar off, content that cannot shrink
    // to that width is cut off, not scrolled.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(page_);
    layout->addWidget(scroll, 1);
    connect(model_, &ModelPageModel::changed, this, [this] {
        header_->setTitle(qModelDetailView(ModelDetailPageHeader::title(model_->inputs())));
        page_->update();
    });
}

// The QWidget base deletes the child dialogs after this class's own members are gone, so the
// handlers that use those members are detached here.
ModelDetailView::~ModelDetailView() {
    // Dialogs are children; their finished signals must not reach a half-destroyed view.
    if (dialog_) dialog_->disconnect(this);
    if (sheet_) sheet_->disconnect(this);
}

// The model is active only between show and hide, so a view that has been built but not yet shown
// has not activated it.
void ModelDetailView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->setActive(true);
}

void ModelDetailView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    model_->setActive(false);
}

// Opens or closes the sheet so that flag and pointer agree. A repeated request returns at once,
// and without a sheet factory a request to show is ignored and the flag stays false.
void ModelDetailView::setShowingDestination(bool showing) {
    if (showingDestination_ == showing) return;
    if (showing && !options_.destinationSheet) return;
    showingDestination_ = showing;
    if (!showing) {
        if (sheet_) {
            QDialog* sheet = sheet_;
            // The pointer is emptied and the signals detached before close(), so the sheet's
            // finished signal does not lead back here.
            sheet_ = nullptr;
            sheet->disconnect(this);
            sheet->close();
            sheet->deleteLater();
        }
        return;
    }
    const auto onStarted = [this] { setShowingDestination(false); };
    QDialog* sheet = options_.destinationSheet(model_->modelID(), onStarted, this);
    // A factory may decline by returning null; the flag is then reset so that a later request can
    // try again.
    if (sheet == nullptr) {
        showingDestination_ = false;
        return;
    }
    sheet_ = sheet;
    sheet->setWindowModality(Qt::WindowModal);
    // Closing the sheet in any way clears the flag.
    connect(sheet, &QDialog::finished, this, [this] { setShowingDestination(false); });
    sheet->open();
}

// Stores the value before opening the box, since present() reads it for the text. An empty value
// closes the box only if it is of this kind: clearing a removal while the forget box is open
// leaves that box alone.
void ModelDetailView::setPendingFullVerification(std::optional<DiscoveredArtifact> copy) {
    pendingFullVerification_ = std::move(copy);
    if (pendingFullVerification_)
        present(Confirmation::fullVerification);
    else if (dialogKind_ == Confirmation::fullVerification)
        closeDialog();
}

void ModelDetailView::setPendingDownloadVerification(bool pending) {
    pendingDownloadVerification_ = pending;
    if (pending)
        present(Confirmation::downloadVerification);
    else if (dialogKind_ == Confirmation::downloadVerification)
        closeDialog();
}

void ModelDetailView::setPendingRemoval(std::optional<DiscoveredArtifact> copy) {
    pendingRemoval_ = std::move(copy);
    if (pendingRemoval_)
        present(Confirmation::removal);
    else if (dialogKind_ == Confirmation::removal)
        closeDialog();
}

void ModelDetailView::setPendingForget(std::optional<DownloadJobID> job) {
    pendingForget_ = std::move(job);
    if (pendingForget_)
        present(Confirmation::forget);
    else if (dialogKind_ == Confirmation::forget)
        closeDialog();
}

// Takes the box down without touching the pending values. With the finished handler detached,
// nothing else would delete the box, so deletion is scheduled here.
void ModelDetailView::closeDialog() {
    if (!dialog_) return;
    QMessageBox* dialog = dialog_;
    dialog_ = nullptr;
    dialogKind_.reset();
    dialog->disconnect(this);
    dialog->close();
    dialog->deleteLater();
}

// Drops only the stored value; the box on screen is the caller's concern.
void ModelDetailView::clear(Confirmation which) {
    switch (which) {
        case Confirmation::fullVerification:
            pendingFullVerification_.reset();
            break;
        case Confirmation::downloadVerification:
            pendingDownloadVerification_ = false;
            break;
        case Confirmation::removal:
            pendingRemoval_.reset();
            break;
        case Confirmation::forget:
            pendingForget_.reset();
            break;
    }
}

// The pending value for this kind must already be set, as it is dereferenced below. Example: with
// a removal box open, a forget request clears the pending removal, closes that box and opens the
// forget one. A second removal request skips the clear, because the setter has already stored the
// new copy in the same place.
void ModelDetailView::present(Confirmation which) {
    // One confirmation at a time: a new request replaces the dialog on screen and its value.
    if (dialog_ && dialogKind_ && *dialogKind_ != which) clear(*dialogKind_);
    closeDialog();
    // The text is built once from the inputs of this moment; a later model change updates the page
    // but not an open box.
    const auto& inputs = model_->inputs();
    std::string_view title;
    std::string message;
    std::string confirmTitle;
    bool destructive = false;
    switch (which) {
        case Confirmation::fullVerification:
            title = ModelPageConfirmations::verifyTitle;
            message = ModelPageConfirmations::verifyConfirmationText(*pendingFullVerification_);
            confirmTitle = "Start full verification";
            break;
        case Confirmation::downloadVerification:
            title = ModelPageConfirmations::reverifyTitle;
            message = ModelPageConfirmations::reverifyConfirmationText(ModelPageConfirmations::reverifyBytes(inputs));
            confirmTitle = "Start re-verification";
            break;
        case Confirmation::removal:
            title = ModelPageConfirmations::removalTitle;
            message = ModelPageConfirmations::removalConfirmationText(
                ModelPageConfirmations::removalModelName(inputs, *pendingRemoval_), *pendingRemoval_);
            confirmTitle = "Remove local copy";
            destructive = true;
            break;
        case Confirmation::forget:
            title = ModelPageConfirmations::forgetTitle;
            message = ModelPageConfirmations::forgetMessage(
                ModelPageConfirmations::destinationOfJob(inputs, *pendingForget_));
            confirmTitle = "Forget";
            destructive = true;
            break;
    }
    auto* dialog = new QMessageBox(this);
    dialog->setObjectName("model-page-confirmation");
    dialog->setWindowTitle(qModelDetailView(title));
    // The title is repeated in the text: some window managers draw no dialog titles.
    dialog->setTextFormat(Qt::PlainText);
    dialog->setText(qModelDetailView(title));
    dialog->setInformativeText(QString::fromStdString(message));
    dialog->setIcon(destructive ? QMessageBox::Warning : QMessageBox::Question);
    QPushButton* confirmButton = dialog->addButton(
        QString::fromStdString(confirmTitle), destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
    confirmButton->setObjectName("confirm");
    QPushButton* cancelButton = dialog->addButton(QMessageBox::Cancel);
    cancelButton->setObjectName("cancel");
    // Escape and the window's close control count as Cancel, so neither reaches confirm().
    dialog->setEscapeButton(cancelButton);
    // Return must never delete: for removal and forgetting, Cancel is the default.
    dialog->setDefaultButton(destructive ? cancelButton : confirmButton);
    dialog_ = dialog;
    dialogKind_ = which;
    // This signal arrives before finished, so confirm() still finds the pending value in place.
    connect(dialog, &QMessageBox::buttonClicked, this, [this, which, confirmButton](QAbstractButton* clicked) {
        if (clicked == confirmButton) confirm(which);
    });
    // The pointer comparison tells the cases apart: after Cancel the box is still the tracked one
    // and its value is dropped, while after confirm() it no longer is and only the deletion
    // remains.
    connect(dialog, &QMessageBox::finished, this, [this, which, dialog] {
        // Every way of closing clears the pending value first.
        if (dialog_ == dialog) {
            clear(which);
            dialog_ = nullptr;
            dialogKind_.reset();
        }
        dialog->deleteLater();
    });
    dialog->open();
    // Space presses the focused button whatever the default is, so the focus goes to Cancel too.
    if (destructive) cancelButton->setFocus();
}

void ModelDetailView::confirm(Confirmation which) {
    // The dialog goes before any work starts; its own closing then finds nothing left to clear.
    if (QMessageBox* dialog = dialog_) {
        dialog_ = nullptr;
        dialogKind_.reset();
        // Hidden, not deleted, because this runs inside the box's own click signal; the finished
        // signal that follows schedules the deletion.
        dialog->hide();
    }
    const auto source = model_->source();
    const auto modelID = model_->modelID();
    switch (which) {
        case Confirmation::fullVerification: {
            if (!pendingFullVerification_) return;
            // Copied out first, since clear() empties the optional and the task runs in a later
            // turn of the event loop.
            const DiscoveredArtifact copy = *pendingFullVerification_;
            clear(which);
            ModelDetailPage::runTask(source, [copy](ModelPageSource& live) {
                live.startCopyVerification(copy, CopyVerificationKind::full);
            });
            break;
        }
        case Confirmation::downloadVerification: {
            clear(which);
            ModelDetailPage::runTask(source, [modelID](ModelPageSource& live) {
                // The job is looked up when the task runs, not when the box was confirmed, so it
                // is the model's current one by then. With no current transfer or no job ID,
                // nothing starts.
                const auto inputs = live.inputs(modelID);
                if (inputs.current && inputs.current->jobID) live.startDownloadVerification(*inputs.current->jobID);
            });
            break;
        }
        case Confirmation::removal: {
            if (!pendingRemoval_) return;
            const DiscoveredArtifact copy = *pendingRemoval_;
            clear(which);
            ModelDetailPage::runTask(source, [copy](ModelPageSource& live) { live.removeLocalCopy(copy); });
            break;
        }
        case Confirmation::forget: {
            if (!pendingForget_) return;
            const DownloadJobID job = *pendingForget_;
            clear(which);
            // Called directly and not through runTask(), because the result is kept in this view.
            // It replaces the warning of an earlier forget, and the update below lets the page
            // read it.
            forgetWarning_ = source->forgetTransfer(job);
            page_->update();
            break;
        }
    }
}

}  // namespace corvane
