#include "ui/downloads/DownloadsView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "display-text/CVFormat.hpp"
#include "ui/cards/NamedErrorCard.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/downloads/DownloadPlanFacts.hpp"
#include "ui/downloads/ForgetTransferDialog.hpp"
#include "ui/downloads/ShownTexts.hpp"
#include "ui/kit/EmptyStateView.hpp"
#include "ui/model-page/ModelPublisherIdentity.hpp"
#include "ui/page/PageBlocks.hpp"
#include "ui/page/PageStatus.hpp"

namespace corvane {

namespace {

QString pageText(const std::string& text) { return QString::fromStdString(text); }

QLabel* plainLabel(QWidget* parent, bool wraps = true) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wraps);
    return label;
}

void setOptionalText(QLabel* label, const std::optional<std::string>& text) {
    label->setText(text ? pageText(*text) : QString());
    label->setVisible(text.has_value());
}

void replaceHolderContent(QWidget* holder, QWidget* content) {
    auto* layout = holder->layout();
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    if (content) {
        layout->addWidget(content);
        content->show();
    }
    holder->setVisible(content != nullptr);
}

QWidget* holderWidget(QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    holder->hide();
    return holder;
}

}  // namespace

DownloadTransferSection::DownloadTransferSection(Perform perform, Open openDetails, Open openModel,
                                                 std::function<void()> refreshModels, QWidget* parent)
    : QWidget(parent), perform_(std::move(perform)) {
    setObjectName(QStringLiteral("transferSection"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 12, 0, 12);
    column->setSpacing(8);

    // The identity header: publisher mark, the name over the status line, and when the transfer
    // last changed, in a row aligned at the top.
    auto* header = new QHBoxLayout();
    header->setSpacing(12);
    header->setAlignment(Qt::AlignTop);
    markHolder_ = holderWidget(this);
    markHolder_->setFixedSize(markSize, markSize);
    header->addWidget(markHolder_, 0, Qt::AlignTop);
    auto* identity = new QVBoxLayout();
    identity->setSpacing(4);
    name_ = (new CVText(QString(), CVType::headline(), CVColor::ink, this))->wrapping();
    CVAccessibility::setHeading(name_);
    statusHolder_ = holderWidget(this);
    identity->addWidget(name_);
    identity->addWidget(statusHolder_);
    header->addLayout(identity, 1);
    date_ = new CVText(QString(), CVType::footnote(), CVColor::inkTertiary, this);
    header->addWidget(date_, 0, Qt::AlignTop);
    column->addLayout(header);

    cardHolder_ = holderWidget(this);
    column->addWidget(cardHolder_);
    noteHolder_ = holderWidget(this);
    column->addWidget(noteHolder_);

    block_ = new QWidget(this);
    auto* block = new QVBoxLayout(block_);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(4);
    headline_ = plainLabel(block_);
    meta_ = plainLabel(block_);
    progress_ = new CVProgressBar(0, 6, block_);
    sentence_ = plainLabel(block_);
    path_ = plainLabel(block_);
    for (QWidget* part :
         {static_cast<QWidget*>(headline_), static_cast<QWidget*>(meta_), static_cast<QWidget*>(progress_),
          static_cast<QWidget*>(sentence_), static_cast<QWidget*>(path_)})
        block->addWidget(part);
    links_ = new QWidget(block_);
    auto* links = new QHBoxLayout(links_);
    links->setContentsMargins(0, 0, 0, 0);
    auto* details = new QPushButton(QStringLiteral("Transfer details"), links_);
    auto* model = new QPushButton(QStringLiteral("Open model"), links_);
    details->setFlat(true);
    model->setFlat(true);
    connect(details, &QPushButton::clicked, this, [openDetails] { openDetails(); });
    connect(model, &QPushButton::clicked, this, [openModel] { openModel(); });
    links->addWidget(details);
    links->addWidget(model);
    links->addStretch(1);
    block->addWidget(links_);
    column->addWidget(block_);

    operationHolder_ = holderWidget(this);
    column->addWidget(operationHolder_);
    reason_ = plainLabel(this);
    column->addWidget(reason_);
    refreshModels_ = new QPushButton(QStringLiteral("Refresh models"), this);
    connect(refreshModels_, &QPushButton::clicked, this, [refreshModels] { refreshModels(); });
    column->addWidget(refreshModels_, 0, Qt::AlignLeft);
    actions_ = new QWidget(this);
    auto* actions = new QHBoxLayout(actions_);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(8);
    column->addWidget(actions_);
}

void DownloadTransferSection::update(const DownloadsSectionValue& value, bool offersModelRefresh,
                                     bool refreshingModels) {
    const auto& presentation = value.presentation;
    const ModelPublisherIdentity publisher =
        ModelPublisherRecognition::forModel(presentation.model, presentation.displayName, value.repositoryID);
    if (firstUpdate_ || publisher != shownPublisher_) {
        shownPublisher_ = publisher;
        replaceHolderContent(markHolder_, new ModelPublisherMark(publisher, QStringLiteral("shippingbox"),
                                                                 CVColor::inkTertiary, markSize));
    }
    name_->setText(pageText(presentation.displayName));
    if (firstUpdate_ || value.header != shownHeader_) {
        shownHeader_ = value.header;
        replaceHolderContent(statusHolder_, new CVStatusLine(value.header.tone, pageText(value.header.text)));
    }
    date_->setText(pageText(CVFormat::dateTime(presentation.updatedAt)));

    if (firstUpdate_ || value.status.card != shownCard_) {
        shownCard_ = value.status.card;
        QWidget* card = nullptr;
        if (const auto& c = value.status.card) {
            std::vector<std::pair<QString, QString>> numbers;
            for (const auto& [label, number] : c->numbers) numbers.emplace_back(pageText(label), pageText(number));
            card = new NamedErrorCard(pageText(c->headline), pageText(c->message), pageText(c->namedError),
                                      c->refuses ? StatusChipTone::refuse : StatusChipTone::caution, numbers, nullptr);
        }
        replaceHolderContent(cardHolder_, card);
    }
    if (firstUpdate_ || value.status.note != shownNote_) {
        shownNote_ = value.status.note;
        const auto& note = value.status.note;
        replaceHolderContent(noteHolder_, note ? new CVInlineNote(pageText(note->message), pageText(note->title),
                                                                  CVPageStatusTone::attention, std::nullopt)
                                               : nullptr);
    }

    const auto& b = value.status.block;
    block_->setVisible(b.has_value());
    if (b) {
        std::optional<std::string> headline = b->headline;
        if (headline && b->headlineDetail) *headline += " " + *b->headlineDetail;
        setOptionalText(headline_, headline);
        setOptionalText(meta_, b->meta);
        progress_->setVisible(b->fraction.has_value());
        progress_->setFraction(b->fraction.value_or(0));
        setOptionalText(sentence_, b->sentence);
        path_->setText(pageText(b->path));
        links_->setVisible(b->hasLinks);
        setAccessibleDescription(pageText(b->accessibilitySummary.value_or(b->sentence.value_or(""))));
    }

    if (firstUpdate_ || value.operationError != shownOperationError_) {
        shownOperationError_ = value.operationError;
        replaceHolderContent(
            operationHolder_,
            value.operationError
                ? new NamedErrorCard(QStringLiteral("The last action did not finish."),
                                     QStringLiteral("The transfer state was kept unchanged."),
                                     pageText(*value.operationError), StatusChipTone::caution, {}, nullptr)
                : nullptr);
    }
    setOptionalText(reason_, presentation.reason);
    refreshModels_->setVisible(presentation.reason.has_value() && offersModelRefresh);
    refreshModels_->setEnabled(!refreshingModels);

    if (firstUpdate_ || value.actions != shownActions_) {
        shownActions_ = value.actions;
        auto* layout = static_cast<QHBoxLayout*>(actions_->layout());
        while (auto* item = layout->takeAt(0)) {
            if (auto* widget = item->widget()) {
                widget->setProperty("retired", true);
                widget->hide();
                widget->deleteLater();
            }
            delete item;
        }
        for (const auto& action : value.actions) {
            auto* button = new QPushButton(pageText(action.title), actions_);
            button->setObjectName(QStringLiteral("transferAction"));
            button->setEnabled(action.enabled);
            button->setFlat(action.style == TransferActionStyle::quietLink);
            button->setDefault(action.style == TransferActionStyle::filled);
            connect(button, &QPushButton::clicked, this, [this, kind = action.kind] { perform_(kind); });
            layout->addWidget(button);
        }
        layout->addStretch(1);
    }
    firstUpdate_ = false;
}

namespace {

// The holder's shown content of type T (a replaced one waits hidden for its deletion).
template <typename T>
T* shownContent(const QWidget* holder) {
    for (T* child : holder->findChildren<T*>(Qt::FindDirectChildrenOnly))
        if (!child->isHidden()) return child;
    return nullptr;
}

}  // namespace

ModelPublisherMark* DownloadTransferSection::publisherMark() const {
    return shownContent<ModelPublisherMark>(markHolder_);
}

CVStatusLine* DownloadTransferSection::statusLine() const { return shownContent<CVStatusLine>(statusHolder_); }

CVInlineNote* DownloadTransferSection::note() const { return shownContent<CVInlineNote>(noteHolder_); }

QList<QPushButton*> DownloadTransferSection::actionButtons() const {
    QList<QPushButton*> buttons;
    for (auto* button : actions_->findChildren<QPushButton*>(QStringLiteral("transferAction")))
        if (!button->property("retired").toBool()) buttons << button;
    return buttons;
}

DownloadsView::DownloadsView(std::shared_ptr<DownloadsPageSource> source, SheetFactory sheets, Navigation navigation,
                             QWidget* parent)
    : QWidget(parent), model_(std::move(source)), sheets_(std::move(sheets)), navigation_(std::move(navigation)) {
    setObjectName(QStringLiteral("downloads"));
    stack_ = new QStackedLayout(this);
    empty_ = new EmptyStateView(
        QStringLiteral("arrow.down.circle"), QStringLiteral("No downloads"),
        QStringLiteral("Choose a model when you want another local copy. Active and saved transfers stay here across "
                       "launches."),
        QStringLiteral("Browse models"), [this] {
            if (navigation_.browseModels) navigation_.browseModels();
        });
    empty_->setMaximumWidth(480);
    auto* emptyHolder = new QWidget();
    auto* emptyLayout = new QVBoxLayout(emptyHolder);
    emptyLayout->setContentsMargins(24, 24, 24, 24);
    emptyLayout->addWidget(empty_, 0, Qt::AlignCenter);
    stack_->addWidget(emptyHolder);

    auto* scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    page_ = new QWidget();
    page_->setMaximumWidth(820);
    column_ = new QVBoxLayout(page_);
    column_->setContentsMargins(24, 24, 24, 24);
    column_->setSpacing(0);
    restoring_ = new QWidget(page_);
    auto* restoringRow = new QHBoxLayout(restoring_);
    auto* busy = new QProgressBar(restoring_);
    busy->setRange(0, 0);
    busy->setMaximumWidth(40);
    restoringRow->addWidget(busy);
    restoringRow->addWidget(
        new CVText(QStringLiteral("Restoring saved downloads…"), CVType::footnote(), CVColor::inkSecondary, restoring_),
        1);
    column_->addWidget(restoring_);
    restore_ = new QWidget(page_);
    new QVBoxLayout(restore_);
    restore_->layout()->setContentsMargins(0, 0, 0, 0);
    column_->addWidget(restore_);
    column_->addStretch(1);
    scroll->setWidget(page_);
    stack_->addWidget(scroll);

    QPointer<DownloadsView> self(this);
    model_.source().setOnChange([self] {
        if (self) self->refresh();
    });
    refresh();
}

DownloadsView::~DownloadsView() { model_.source().setOnChange({}); }

bool DownloadsView::showsEmptyState() const { return stack_->currentIndex() == 0; }

DownloadTransferSection* DownloadsView::section(const DownloadJobID& job) const {
    const auto found = sections_.find(job);
    return found == sections_.end() ? nullptr : found->second;
}

void DownloadsView::refresh() {
    const bool empty = model_.showsEmptyState();
    stack_->setCurrentIndex(empty ? 0 : 1);
    restoring_->setVisible(model_.source().isRecoveringDownloads());

    // The restore status is small: rebuilt whole.
    replaceHolderContent(restore_, nullptr);
    auto* items = new QWidget();
    auto* itemsLayout = new QVBoxLayout(items);
    itemsLayout->setContentsMargins(0, 0, 0, 0);
    itemsLayout->setSpacing(16);
    for (const auto& item : model_.restoreItems()) {
        using Kind = DownloadsRestoreItem::Kind;
        if (item.kind == Kind::retry) {
            auto* retry = new QPushButton(pageText(item.headline));
            connect(retry, &QPushButton::clicked, this, [this] { model_.source().retryDownloadRestore(); });
            itemsLayout->addWidget(retry, 0, Qt::AlignLeft);
        } else if (item.kind == Kind::forgetWarning) {
            itemsLayout->addWidget(
                new CVInlineNote(pageText(item.message), std::nullopt, CVPageStatusTone::attention, std::nullopt));
        } else {
            itemsLayout->addWidget(new NamedErrorCard(
                pageText(item.headline), pageText(item.message), pageText(item.detail),
                item.kind == Kind::setupError ? StatusChipTone::refuse : StatusChipTone::caution, {}, nullptr));
        }
    }
    replaceHolderContent(restore_, items);

    // Sections: kept per job, updated in place, put in list order.
    const auto values = model_.sections();
    std::set<DownloadJobID> listed;
    const bool offersRefresh = model_.source().allowsLiveCatalogRefresh();
    const bool refreshing = model_.source().isRefreshingPublishedModels();
    int position = column_->indexOf(restore_) + 1;
    for (const auto& value : values) {
        const auto job = value.presentation.job;
        listed.insert(job);
        auto*& section = sections_[job];
        if (!section) {
            const ModelID model = value.presentation.model;
            section = new DownloadTransferSection(
                [this, job](TransferActionKind kind) {
                    for (const auto& current : model_.sections())
                        if (current.presentation.job == job) {
                            model_.perform(current, kind);
                            break;
                        }
                    if (kind == TransferActionKind::forget) presentForget();
                    if (kind == TransferActionKind::continueTransfer) presentSheet();
                },
                [this, model] {
                    if (navigation_.openDetails) navigation_.openDetails(model);
                },
                [this, model] {
                    if (navigation_.openModel) navigation_.openModel(model);
                },
                [this] { model_.source().refreshPublishedModels(); }, page_);
        }
        if (column_->indexOf(section) != position) {
            column_->removeWidget(section);
            column_->insertWidget(position, section);
        }
        section->show();
        ++position;
        section->update(value, offersRefresh, refreshing);
        // The section's kept-files recount runs when it appears and whenever its status phrase
        // changes; progress within one phrase does not rerun it.
        auto& line = statusLines_[job];
        if (line != value.statusLine || line.empty()) {
            line = value.statusLine;
            model_.source().refreshKeptFiles(job);
        }
    }
    for (auto it = sections_.begin(); it != sections_.end();) {
        if (listed.count(it->first)) {
            ++it;
            continue;
        }
        column_->removeWidget(it->second);
        it->second->deleteLater();
        statusLines_.erase(it->first);
        it = sections_.erase(it);
    }
}

void DownloadsView::presentForget() {
    if (!model_.pendingForget()) return;
    if (dialog_) dialog_->deleteLater();
    dialog_ = openForgetTransferDialog(this, model_.forgetMessage(), [this](bool forget) {
        if (forget) {
            model_.confirmForget();
            refresh();
        } else {
            model_.dismissForget();
        }
    });
}

void DownloadsView::presentSheet() {
    const auto& request = model_.destinationRequest();
    if (!request || !sheets_) return;
    // A request for another job replaces the open sheet.
    if (sheet_ && sheetJob_ != request->job) {
        sheet_->disconnect(this);
        sheet_->close();
        sheet_->deleteLater();
    }
    if (sheet_ && sheetJob_ == request->job) return;
    QPointer<DownloadsView> self(this);
    sheet_ = sheets_(
        *request,
        [self] {
            if (!self) return;
            self->model_.clearDestinationRequest();
            if (self->sheet_) self->sheet_->accept();
        },
        this);
    sheetJob_ = request->job;
    if (!sheet_) return;
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet_, &QDialog::finished, this, [this] {
        model_.clearDestinationRequest();
        sheetJob_.reset();
    });
    sheet_->open();
}

QStringList DownloadsView::shownTexts() const { return corvane::shownTexts(this); }

}  // namespace corvane
