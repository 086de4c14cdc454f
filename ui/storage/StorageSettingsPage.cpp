/*
 * Builds the storage settings screen from the source's current state and sends the user's actions
 * back to that source. The page reads locations, drives, scans and reports anew on each rebuild,
 * so its widgets work from row data that is replaced as a whole and not patched. Removing a folder
 * takes a longer path: the page only raises a request, and the surrounding view asks for
 * confirmation before it forgets the folder and rescans. That view also refreshes the source when
 * it is shown and runs a timer for the drive figures until it is hidden.
 */
#include "ui/storage/StorageSettingsPage.hpp"

#include <QTimer>

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>
#include <functional>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/design/CVSymbols.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/kit/FigureRow.hpp"
#include "ui/page/PageBlocks.hpp"
#include "ui/page/PageLayouts.hpp"
#include "ui/page/PageStatus.hpp"
#include "ui/storage/AssessmentFacts.hpp"
#include "ui/storage/StorageRowModel.hpp"
#include "ui/storage/StorageSymbols.hpp"

namespace corvane {

namespace {

QString storagePageText(const std::string& text) { return QString::fromStdString(text); }

// The fixed width keeps titles aligned from row to row whatever the symbol, and the stretch below
// holds the symbol at the top when the text beside it runs to several lines.
QWidget* storagePageSymbolColumn(const std::string& symbol, QWidget* parent) {
    auto* holder = new QWidget(parent);
    holder->setFixedWidth(24);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new StorageSymbolView(symbol, 22, CVColor::inkTertiary, holder), 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return holder;
}

// The kit's path label with a drive symbol of ours in place of its own.
QWidget* storagePagePathLabel(const QString& path, const std::string& symbol, QWidget* parent) {
    auto* label = new CVPathLabel(path, QStringLiteral("folder"), parent);
    if (auto* kitSymbol = label->findChild<CVSymbolView*>()) {
        // replaceWidget hands back the layout item of the old symbol, which the caller then owns,
        // hence the delete. The old symbol widget itself is not freed with that item: it stays a
        // child of the label, so it is hidden at once and deleted later.
        delete label->layout()->replaceWidget(kitSymbol,
                                              new StorageSymbolView(symbol, 12, CVColor::inkTertiary, label));
        kitSymbol->hide();
        kitSymbol->deleteLater();
    }
    return label;
}

CVText* storagePageDetail(const QString& text, CVDynamicColor color, QWidget* parent) {
    return (new CVText(text, CVType::footnote(), color, parent))->wrapping();
}

// A row's leading part: its symbol column beside a stack of the medium-weight title and the
// lines under it; `stack` receives those lines.
QWidget* storagePageLeading(const std::string& symbol, const QString& titleText,
                            const std::function<void(QVBoxLayout*, QWidget*)>& lines) {
    auto* leading = new QWidget();
    auto* line = new QHBoxLayout(leading);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    line->addWidget(storagePageSymbolColumn(symbol, leading), 0, Qt::AlignTop);
    auto* stack = new QVBoxLayout();
    stack->setSpacing(4);
    auto* title = storagePageDetail(titleText, CVColor::ink, leading);
    QFont font = title->font();
    font.setWeight(QFont::Medium);
    title->setFont(font);
    stack->addWidget(title);
    // The callback runs here, before this function returns, so a caller may let it capture local
    // variables by reference.
    lines(stack, leading);
    line->addLayout(stack, 1);
    return leading;
}

}  // namespace

StorageSettingsPage::StorageSettingsPage(std::shared_ptr<StorageSettingsSource> source,
                                         std::shared_ptr<FolderChooser> chooser, RequestRemoval requestRemoval,
                                         QWidget* parent)
    : StorageSourceView(std::move(source), parent),
      chooser_(std::move(chooser)),
      requestRemoval_(std::move(requestRemoval)) {
    // The first build has to start in this constructor: build() is pure virtual in the base class,
    // so the base constructor cannot reach this version, and chooser_ must already be set because
    // build() passes it on.
    refresh();
}

// Removes nothing itself; it passes the key and the name to the callback given at construction.
// With an empty callback the click has no effect.
void StorageSettingsPage::requestRemoval(const StorageKey& key, const QString& displayName) {
    if (requestRemoval_) requestRemoval_(StorageLocationRemovalRequest{key, displayName});
}

QWidget* StorageSettingsPage::build() {
    auto* content = new QWidget();
    content->setMaximumWidth(860);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(0);
    // With no registered folder the card takes the place of the whole folder section, including
    // its outcome line, error note and scanning indicator. The drives below are listed either way.
    if (!source().registeredLocations().empty()) {
        layout->addWidget(
            new CVPageSection(QStringLiteral("Folders Corvane can access"), false, buildFolders(content), content));
    } else {
        layout->addWidget(new NoStorageLocationCard(sourceHandle(), chooser_, content));
    }
    layout->addWidget(new CVPageSection(QStringLiteral("Mounted drives"), true, buildDrives(content), content));
    layout->addStretch(1);
    return content;
}

QWidget* StorageSettingsPage::buildFolders(QWidget* parent) {
    auto* section = new QWidget(parent);
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(storagePageDetail(
        QStringLiteral("Corvane scans only the folders you add here. A folder keeps its read access across a "
                       "relaunch and a drive replug; remove it whenever Corvane should stop using it."),
        CVColor::inkTertiary, section));
    layout->addWidget(new AddLocationOutcomeLine(sourceHandle(), section));
    if (const auto error = source().locationError())
        layout->addWidget(new CVInlineNote(storagePageText(*error), QStringLiteral("A folder could not be read"),
                                           CVPageStatusTone::attention, std::nullopt, section));
    // Volumes, scans, reasons, the running measurement and the time are read once before the loop,
    // so the rows are worked out from the same snapshot and their ages are counted from the same
    // moment.
    const auto volumes = source().volumes();
    const auto scans = source().scannedLocations();
    const auto unrecognized = source().unrecognizedLocationReasons();
    const auto inFlight = source().inFlight();
    const auto now = std::chrono::system_clock::now();
    for (const auto& key : source().registeredLocations()) {
        const auto record = source().bookmarkRecord(key);
        // Reports are looked up by recorded path, so a key without a bookmark record has none to
        // ask for.
        const auto report = record ? source().report(record->recordedPath) : std::nullopt;
        const StorageFolderRow row = storageFolderRow(key, record, scans, report, volumes, inFlight, now, unrecognized);
        layout->addWidget(new CVHairline(section));
        layout->addWidget(buildFolderRow(row, section));
    }
    auto* actions = new QHBoxLayout();
    actions->setContentsMargins(0, 8, 0, 0);
    actions->setSpacing(12);
    actions->addWidget(new AddLocationButton(sourceHandle(), chooser_, section));
    if (source().isScanning()) actions->addWidget(makeScanningIndicator(section));
    actions->addStretch(1);
    layout->addLayout(actions);
    return section;
}

QWidget* StorageSettingsPage::buildFolderRow(const StorageFolderRow& row, QWidget* parent) {
    auto* holder = new QWidget(parent);
    CVAccessibility::setIdentifier(holder, storagePageText(row.key.rawValue));
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(12);
    layout->addWidget(new CVQuietRow(
        [row] {
            return storagePageLeading(row.symbol, row.title, [&row](QVBoxLayout* stack, QWidget* leading) {
                stack->addWidget(new CVPathLabel(row.pathText, QStringLiteral("folder"), leading));
                stack->addWidget(new CVStatusLine(row.tone, row.sentence, leading));
                if (row.modelsNote) {
                    auto* note = new CVText(*row.modelsNote, CVType::footnote(), CVColor::inkSecondary, leading);
                    note->setObjectName(QStringLiteral("storage-folder-models-note"));
                    note->setWordWrap(true);
                    stack->addWidget(note);
                }
            });
        },
        [this, row] {
            auto* remove = new CVButton(QStringLiteral("Remove"), CVButtonKind::textLink, CVTextLinkRole::quiet);
            remove->setToolTip(QStringLiteral("Stop scanning this folder. No files are deleted."));
            // Key and title are copied into the handler: the click comes long after the row data
            // that built the button is gone. Using the page as context also ends the connection if
            // the page is destroyed.
            QObject::connect(remove, &QAbstractButton::clicked, this,
                             [this, key = row.key, title = row.title] { requestRemoval(key, title); });
            return std::vector<QWidget*>{remove};
        },
        holder));
    if (row.showsAssessment) layout->addWidget(buildAssessment(row, holder));
    return holder;
}

// Stacks up to three parts: progress or a measure link, a start error, and the facts of a held
// report. A folder being measured again shows its progress above the earlier report.
QWidget* StorageSettingsPage::buildAssessment(const StorageFolderRow& row, QWidget* parent) {
    auto* block = new QWidget(parent);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    const auto inFlight = source().inFlight();
    // Measuring wins over the measure link. A row that already has a report gets no link here; its
    // facts block receives the callback that measures again.
    if (row.measuring) {
        auto* progress = new QWidget(block);
        auto* stack = new QVBoxLayout(progress);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(8);
        // Both the bar and the phase text read progress at build time, so they advance only when
        // the page is rebuilt. Before any progress exists they show 0 and the starting text.
        auto* bar = new CVProgressBar(measureFraction(source().progress()), 5, progress);
        bar->setMaximumWidth(320);
        stack->addWidget(bar);
        auto* line = new QHBoxLayout();
        line->setSpacing(16);
        line->addWidget(
            new CVText(measurePhaseText(source().progress()), CVType::footnote(), CVColor::inkSecondary, progress));
        auto* stop = new CVButton(QStringLiteral("Stop"), CVButtonKind::textLink, CVTextLinkRole::quiet, progress);
        QObject::connect(stop, &QAbstractButton::clicked, this, [this] { source().cancelMeasurement(); });
        line->addWidget(stop);
        line->addStretch(1);
        stack->addLayout(line);
        layout->addWidget(progress);
    } else if (!row.report && row.isMounted) {
        auto* measure =
            new CVButton(QStringLiteral("Measure this drive"), CVButtonKind::textLink, CVTextLinkRole::accent, block);
        // inFlight covers the whole source, not this row: while one folder is measured, the link
        // is disabled on the others too.
        measure->setEnabled(!inFlight.has_value());
        measure->setToolTip(measureHelpText(source().spotConfiguration()));
        QObject::connect(measure, &QAbstractButton::clicked, this,
                         [this, key = row.key] { source().assessVolume(key); });
        auto* line = new QHBoxLayout();
        line->addWidget(measure);
        line->addStretch(1);
        layout->addLayout(line);
    }
    // A start error is held back while a measurement is running.
    if (const auto error = source().startError(); error && !inFlight) {
        layout->addWidget(new CVInlineNote(storagePageText(*error), QStringLiteral("That measurement did not start"),
                                           CVPageStatusTone::attention, std::nullopt, block));
    }
    // Measuring again goes by storage key, while forgetting a report goes by path, the same value
    // buildFolders uses to look it up.
    if (row.report && row.path) {
        layout->addWidget(new AssessmentFacts(
            *row.report, [this, key = row.key] { source().assessVolume(key); },
            [this, path = *row.path] { source().forgetReport(path); }, block));
    }
    return block;
}

QWidget* StorageSettingsPage::buildDrives(QWidget* parent) {
    auto* section = new QWidget(parent);
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(storagePageDetail(
        QStringLiteral("These drives are visible to the system. Corvane can read only the folders you add above."),
        CVColor::inkTertiary, section));
    // An error does not replace the list: the note stands above whatever drives the source still
    // returns.
    if (const auto error = source().volumeError())
        layout->addWidget(new CVInlineNote(storagePageText(*error), QStringLiteral("The drive list is incomplete"),
                                           CVPageStatusTone::attention, std::nullopt, section));
    for (const auto& volume : source().volumes()) {
        const StorageDriveRow row = storageDriveRow(volume);
        layout->addWidget(new CVHairline(section));
        auto* holder = new QWidget(section);
        CVAccessibility::setIdentifier(holder, row.mountPath);
        auto* padded = new QVBoxLayout(holder);
        padded->setContentsMargins(0, 4, 0, 4);
        padded->addWidget(new CVQuietRow(
            [row] {
                return storagePageLeading(row.symbol, row.title, [&row](QVBoxLayout* stack, QWidget* leading) {
                    stack->addWidget(storagePagePathLabel(row.mountPath, "externaldrive", leading));
                    // A drive with no traits gets no line at all, so no empty gap is left under
                    // its path.
                    if (!row.figures.empty()) {
                        QStringList figures;
                        for (const auto& figure : row.figures) figures << figure;
                        auto* figureLine =
                            storagePageDetail(figures.join(QStringLiteral("   ")), CVColor::inkTertiary, leading);
                        figureLine->setObjectName(QStringLiteral("drive-figures"));
                        stack->addWidget(figureLine);
                    }
                    if (row.writeRefusal)
                        stack->addWidget(storagePageDetail(*row.writeRefusal, CVColor::warning, leading));
                });
            },
            [row] {
                auto* free = new CVText(row.freeText, CVType::figure(), row.freeColor);
                free->setObjectName(QStringLiteral("drive-free"));
                free->setAlignment(Qt::AlignRight | Qt::AlignTop);
                return std::vector<QWidget*>{free};
            },
            holder));
        layout->addWidget(holder);
    }
    return section;
}

StorageSettingsView::StorageSettingsView(std::shared_ptr<StorageSettingsSource> source,
                                         std::shared_ptr<FolderChooser> chooser, QWidget* parent)
    : QWidget(parent), source_(std::move(source)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The page calls back into this view, which owns the confirmation; the callback runs on a
    // later click, not during construction.
    page_ = new StorageSettingsPage(source_, std::move(chooser), [this](StorageLocationRemovalRequest request) {
        setPendingLocationRemoval(std::move(request));
    });
    // The scroll area takes ownership of the page here, so page_ is only a pointer to it and must
    // not be deleted separately.
    scroll_->setWidget(page_);
    layout->addWidget(scroll_);
    setAutoFillBackground(true);
    QPalette own = palette();
    own.setColor(QPalette::Window, CVColor::surface.resolved(this));
    setPalette(own);
}

void StorageSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimized window is
    // restored. They skip the full refresh with its rescan but still restart the timer below.
    if (!event->spontaneous()) refreshStorage();
    // The timer is created at the first show and reused afterwards, so repeated shows do not add
    // further timers or connections.
    if (freeSpace_ == nullptr) {
        freeSpace_ = new QTimer(this);
        connect(freeSpace_, &QTimer::timeout, this, [this] { source_->refreshVolumes(); });
    }
    freeSpace_->start(freeSpaceMilliseconds_);
}

void StorageSettingsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Stopping the timer ends the volume polling while the view is hidden; the next show event
    // starts it again.
    if (freeSpace_ != nullptr) freeSpace_->stop();
}

void StorageSettingsView::refreshStorage() {
    source_->refreshVolumes();
    source_->rescan();
    std::vector<std::string> paths;
    // Keys without a bookmark record are left out, as they have no path under which a report could
    // be held.
    for (const auto& key : source_->registeredLocations())
        if (const auto record = source_->bookmarkRecord(key)) paths.push_back(record->recordedPath);
    source_->reloadReports(paths);
}

// Replaces the pending request and its dialog together, so at most one confirmation is current.
// Passing no request just closes the open one.
void StorageSettingsView::setPendingLocationRemoval(std::optional<StorageLocationRemovalRequest> request) {
    pending_ = std::move(request);
    if (confirmation_ != nullptr) {
        QMessageBox* old = confirmation_;
        confirmation_ = nullptr;
        // Closing a message box emits finished. Dropping the connection first, with confirmation_
        // already cleared, keeps the old dialog from being taken for an answer and resetting the
        // new request.
        old->disconnect(this);
        old->close();
        old->deleteLater();
    }
    if (!pending_) return;
    const QString title = QStringLiteral("Stop using this folder?");
    auto* box = new QMessageBox(this);
    box->setWindowTitle(title);
    box->setText(title);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(removalConfirmationMessage(pending_->displayName));
    box->setIcon(QMessageBox::Warning);
    auto* stop = box->addButton(QStringLiteral("Stop using folder"), QMessageBox::DestructiveRole);
    auto* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Cancel is both the default and the escape button, so pressing Enter straight away or closing
    // the dialog leaves the folder registered.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    confirmation_ = box;
    QObject::connect(box, &QMessageBox::finished, this, [this, box, stop](int) {
        // Only the current dialog may settle the pending request; one that has been replaced is
        // ignored.
        if (box != confirmation_) return;
        const bool confirmed = box->clickedButton() == stop;
        // A copy is needed because removeLocation clears pending_ before it reads the key from the
        // request it was given.
        const auto request = pending_;
        confirmation_ = nullptr;
        box->deleteLater();
        if (confirmed && request) {
            removeLocation(*request);
        } else {
            pending_.reset();
        }
    });
    // open() returns at once and the answer arrives through the handler above, so that handler
    // must be connected before this call.
    box->open();
}

// The folder is forgotten before the rescan so that the new scan works from the shortened list.
// The location error and the last add outcome are cleared in between, since either may concern the
// folder just removed.
void StorageSettingsView::removeLocation(const StorageLocationRemovalRequest& request) {
    pending_.reset();
    source_->forgetLocation(request.key);
    source_->renewLocationToken();
    if (source_->locationError()) source_->setLocationError(std::nullopt);
    if (source_->lastAddOutcome()) source_->setLastAddOutcome(std::nullopt);
    source_->rescan();
}

StorageRefreshButton::StorageRefreshButton(std::shared_ptr<StorageSettingsSource> source, CVControlPlacement,
                                           QWidget* parent)
    : StorageSourceView(std::move(source), parent) {
    refresh();
}

// Each rebuild makes a new button and points button_ at it, so a pointer taken from an earlier
// build must not be kept. While a scan runs the button is disabled, which prevents a second click
// from asking for another.
QWidget* StorageRefreshButton::build() {
    const bool scanning = source().isScanning();
    button_ = new CVButton(scanning ? QStringLiteral("Scanning\u2026") : QStringLiteral("Rescan"),
                           CVButtonKind::outline, CVTextLinkRole::accent);
    button_->setToolTip(QStringLiteral("Recheck mounted drives and authorized folders"));
    CVAccessibility::setLabel(button_, QStringLiteral("rescan storage"));
    button_->setEnabled(!scanning);
    QObject::connect(button_, &QAbstractButton::clicked, this, [this] {
        // Checks drives and folders again but, unlike the view's refreshStorage, does not reload
        // the held reports.
        source().refreshVolumes();
        source().rescan();
    });
    return button_;
}

}  // namespace corvane
