/*
 * Shows the local models as the root page of a navigation stack, with routes to model pages and to
 * Storage. The root is built once; after that, each source change runs `refresh`, which reads the
 * inputs again and updates the header, the notes and one of three bodies. User actions do not edit
 * the shown data: a sort choice goes to the source, and a row or link pushes a destination.
 * Showing the view asks the source to scan again, and the results come back through the same
 * observation.
 */
#include "ui/catalog/ModelCatalogView.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "ui/cards/NamedErrorCard.hpp"
#include "ui/catalog/CatalogRowList.hpp"
#include "ui/catalog/CatalogStandIns.hpp"
#include "ui/catalog/CatalogSymbols.hpp"
#include "ui/catalog/CatalogTexts.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/model-page/ModelPageDestinations.hpp"
#include "ui/navigation/NavigationStack.hpp"
#include "ui/page/PageControls.hpp"
#include "ui/page/PageLayouts.hpp"
#include "ui/page/PageStatus.hpp"

namespace corvane {

ModelCatalogView::ModelCatalogView(std::shared_ptr<CatalogSource> source, Options options, QWidget* parent)
    : QWidget(parent), source_(std::move(source)), options_(std::move(options)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // `buildRoot` fills the widget pointers that `refresh` uses, so it must run before the
    // observation starts. `stack_` is not yet set while it runs, so its handlers read that member
    // only when clicked.
    stack_ = new NavigationStack(buildRoot(), this);
    layout->addWidget(stack_);
    ModelPageDestinations::registerPages(*stack_, source_->modelPageSource(), source_->modelPageViews());
    // A page supplied in the options takes precedence over the plain one. Either gets the stack as
    // its parent and an action that steps back in it.
    stack_->registerPage("storage", [this](const NavigationDestination&, NavigationStack& stack) -> QWidget* {
        auto back = [&stack] { stack.back(); };
        if (options_.storagePage) return options_.storagePage(back, &stack);
        return new StorageSettingsStandIn(back, &stack);
    });
    // Makes a late callback do nothing once the view is gone. The token in `observation_` has to
    // be kept for as long as the view needs updates, since releasing it ends them.
    QPointer<ModelCatalogView> self(this);
    observation_ = source_->observe([self] {
        if (self) self->refresh();
    });
    // The observation reports changes only, so the first fill happens here.
    refresh();
}

QWidget* ModelCatalogView::buildRoot() {
    auto* root = new QWidget();
    root->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header: status line and sort control, then the explanation.
    const auto statusLine = [this](QWidget* parent) {
        auto* line = new QWidget(parent);
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        spinner_ = new QProgressBar(line);
        // A range from 0 to 0 turns the bar into a busy indicator without a percentage.
        spinner_->setRange(0, 0);
        spinner_->setTextVisible(false);
        spinner_->setFixedSize(16, 8);
        row->addWidget(spinner_);
        status_ = new CVText(QString(), CVType::footnote(), CVColor::inkSecondary, line);
        status_->setToolTip(QStringLiteral("Counted by scanning the folders listed in Storage."));
        row->addWidget(status_);
        return line;
    };
    const auto sortControl = [this](QWidget* parent) {
        auto* control = new QWidget(parent);
        auto* row = new QHBoxLayout(control);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        row->addWidget(new CVText(QStringLiteral("Sort"), CVType::footnote(), CVColor::inkTertiary, control));
        sort_ = new QComboBox(control);
        sort_->setAccessibleName(QStringLiteral("Sort"));
        sort_->addItem(QStringLiteral("Size"));
        sort_->addItem(QStringLiteral("Name"));
        sort_->setMaximumWidth(180);
        // Only the user's choice writes the order; refreshes set the menu under a signal blocker.
        QObject::connect(sort_, &QComboBox::activated, this, [this](int index) {
            // Relies on the order in which the items were added, Size at 0 and Name at 1;
            // `refresh` maps the sort order back to the same indexes.
            source_->setCatalogSort(index == 0 ? CatalogSortOrder::size : CatalogSortOrder::name);
        });
        row->addWidget(sort_);
        return control;
    };
    auto* header = new QWidget(root);
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(24, 12, 24, 12);
    headerColumn->setSpacing(8);
    auto* headerRow = new QWidget(header);
    // Kept as a member because `arrangeHeader` turns it between a row and a column.
    headerRowLayout_ = new QBoxLayout(QBoxLayout::LeftToRight, headerRow);
    headerRowLayout_->setContentsMargins(0, 0, 0, 0);
    headerRowLayout_->setSpacing(12);
    statusLine_ = statusLine(headerRow);
    sortControl_ = sortControl(headerRow);
    headerRowLayout_->addWidget(statusLine_, 0, Qt::AlignLeft);
    headerRowLayout_->addStretch(1);
    headerRowLayout_->addWidget(sortControl_, 0, Qt::AlignLeft);
    headerColumn->addWidget(headerRow);
    headerColumn->addWidget((new CVText(QStringLiteral("Models found in folders you added to Storage."),
                                        CVType::footnote(), CVColor::inkTertiary, header))
                                ->wrapping());
    column->addWidget(header);
    column->addWidget(new CVHairline(root));

    // The no-folder note and its link to Storage.
    noFolder_ = new QWidget(root);
    auto* noFolderColumn = new QVBoxLayout(noFolder_);
    noFolderColumn->setContentsMargins(24, 16, 24, 0);
    noFolderColumn->setSpacing(12);
    noFolderColumn->addWidget(
        new CVInlineNote(QStringLiteral("Add a folder in Storage so Corvane can find local model containers."),
                         QStringLiteral("No model folders added"), CVPageStatusTone::idle,
                         QStringLiteral("folder.badge.plus"), noFolder_));
    auto* openStorage =
        new CVButton(QStringLiteral("Open Storage"), CVButtonKind::textLink, CVTextLinkRole::accent, noFolder_);
    openStorage->setObjectName(QStringLiteral("open-storage"));
    openStorage->setMinimumHeight(22);
    QObject::connect(openStorage, &QAbstractButton::clicked, this, [this] { stack_->push({"storage", ""}); });
    noFolderColumn->addWidget(openStorage, 0, Qt::AlignLeft);
    column->addWidget(noFolder_);

    // Stays an empty container until `refresh` puts an error card into it.
    registrationError_ = new QWidget(root);
    registrationLayout_ = new QVBoxLayout(registrationError_);
    registrationLayout_->setContentsMargins(24, 16, 24, 0);
    column->addWidget(registrationError_);

    // `refresh` picks the pages by index: 0 scanning, 1 nothing found, 2 the list. Adding or
    // reordering pages here means changing those numbers too.
    body_ = new QStackedWidget(root);
    auto* scanning = new QWidget(body_);
    auto* scanningColumn = new QVBoxLayout(scanning);
    scanningColumn->setContentsMargins(24, 24, 24, 24);
    auto* scanningRow = new QHBoxLayout();
    scanningRow->setSpacing(8);
    auto* scanSpinner = new QProgressBar(scanning);
    scanSpinner->setRange(0, 0);
    scanSpinner->setTextVisible(false);
    scanSpinner->setFixedSize(16, 8);
    scanningRow->addWidget(scanSpinner);
    scanningRow->addWidget(
        new CVText(QStringLiteral("Scanning added folders…"), CVType::footnote(), CVColor::inkSecondary, scanning));
    scanningRow->addStretch(1);
    scanningColumn->addLayout(scanningRow);
    scanningColumn->addStretch(1);
    body_->addWidget(scanning);

    auto* nothing = new QWidget(body_);
    auto* nothingColumn = new QVBoxLayout(nothing);
    nothingColumn->setContentsMargins(24, 24, 24, 24);
    nothingColumn->setSpacing(8);
    auto* cube = new CatalogSymbolView("cube.transparent", 24, CVColor::inkTertiary, nothing);
    nothingColumn->addWidget(cube, 0, Qt::AlignLeft);
    nothingColumn->addWidget(
        new CVText(QStringLiteral("No local models found"), CVType::headline(), CVColor::ink, nothing));
    auto* nothingMessage = (new CVText(QStringLiteral("The added folders do not currently contain a recognized "
                                                      "Corvane model. Use Find Models to browse published containers."),
                                       CVType::footnote(), CVColor::inkSecondary, nothing))
                               ->wrapping();
    nothingMessage->setMaximumWidth(520);
    nothingColumn->addWidget(nothingMessage);
    nothingColumn->addStretch(1);
    body_->addWidget(nothing);

    // The inset of 24 equals the header's side margins, so the rows line up with the heading.
    list_ = new CatalogRowListView(24, body_);
    list_->setOnOpen([this](const CatalogListRow& row) { stack_->push({ModelPageDestinations::modelKind, row.key}); });
    body_->addWidget(list_);
    column->addWidget(body_, 1);
    return root;
}

// Reads the spinner's own hidden flag; `isVisible` would also be false whenever the view itself is
// not on screen.
bool ModelCatalogView::showsScanSpinner() const { return !spinner_->isHidden(); }

int ModelCatalogView::bodyIndex() const { return body_->currentIndex(); }

// Takes the inputs once, so that status, notes and body choice describe the same moment. Row
// details such as download state are looked up in the source while the rows are built.
void ModelCatalogView::refresh() {
    const auto inputs = source_->inputs();
    status_->setText(QString::fromStdString(LocalCatalogTexts::statusText(inputs)));
    arrangeHeader(width());
    // A scan without registered folders shows no spinner, in line with the status "No storage
    // location added".
    spinner_->setVisible(inputs.isScanning && !inputs.registeredLocations.empty());
    {
        const QSignalBlocker blocker(sort_);
        sort_->setCurrentIndex(inputs.catalogSort == CatalogSortOrder::size ? 0 : 1);
    }
    noFolder_->setVisible(LocalCatalogTexts::showsNoFolderNote(inputs));

    // The card is rebuilt only when the error changes, so unrelated updates leave the existing one
    // in place.
    if (inputs.artifactRegistrationError != shownRegistrationError_) {
        shownRegistrationError_ = inputs.artifactRegistrationError;
        // `takeAt` hands over the item and returns null once the layout is empty, which ends the
        // loop. Deleting an item does not delete its widget, so the card is released separately,
        // when control is back in the event loop.
        while (auto* item = registrationLayout_->takeAt(0)) {
            if (auto* widget = item->widget()) widget->deleteLater();
            delete item;
        }
        if (shownRegistrationError_)
            registrationLayout_->addWidget(new NamedErrorCard(
                QStringLiteral("A verified download is not registered in Storage."),
                QStringLiteral("Its files were left in place."), QString::fromStdString(*shownRegistrationError_),
                StatusChipTone::caution, {}, nullptr, registrationError_));
    }
    // While hidden, the container takes no room, so its top margin of 16 leaves no gap above the
    // body.
    registrationError_->setVisible(shownRegistrationError_.has_value());

    switch (LocalCatalogTexts::body(inputs)) {
        case LocalCatalogTexts::Body::scanning:
            body_->setCurrentIndex(0);
            break;
        case LocalCatalogTexts::Body::nothingFound:
            body_->setCurrentIndex(1);
            break;
        // Rebuilds the whole list, one row per entry in the source's order. The rows go in before
        // the page is switched, so an outdated list is not shown first. The other two cases leave
        // the last rows in the model behind the shown page.
        case LocalCatalogTexts::Body::rows: {
            std::vector<CatalogListRow> rows;
            rows.reserve(inputs.localModelEntries.size());
            for (const auto& entry : inputs.localModelEntries)
                rows.push_back(CatalogListRow::forModelRow(CatalogModelRowContent::values(entry, *source_, inputs)));
            list_->rowModel()->setRows(std::move(rows));
            body_->setCurrentIndex(2);
            break;
        }
    }
}

void ModelCatalogView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrangeHeader(width());
}

void ModelCatalogView::arrangeHeader(int width) {
    // Adds both side margins, the two controls and the gap. With hints of 200 and 120 this is 48 +
    // 200 + 12 + 120 = 380, so a width of 380 keeps one line and 379 stacks the controls. The 24
    // and 12 repeat values set in `buildRoot` and must change with them.
    const int needed = 2 * 24 + statusLine_->sizeHint().width() + 12 + sortControl_->sizeHint().width();
    const bool wide = needed <= width;
    headerRowLayout_->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    headerRowLayout_->setSpacing(wide ? 12 : 8);
}

void ModelCatalogView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Runs at each show event, so models added to the folders while the page was hidden can be
    // picked up.
    source_->rescan();
}

}  // namespace corvane
