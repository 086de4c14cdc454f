/*
 * Builds the page's Qt widgets and keeps them in step with the model. The page has two parts with
 * different lifetimes: the sections above the file list are built anew on each refresh and swapped
 * in whole, while the "Files" section is made once in the constructor and only refilled, so typing
 * in its filter is not interrupted. A click or edit first changes the model or the source, and the
 * page is then redrawn from what they say. The source's change callback leads to the same refresh,
 * and the destructor clears that callback.
 */
#include "ui/downloads/DownloadDetailView.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStringListModel>
#include <QVBoxLayout>
#include "ui/downloads/ForgetTransferDialog.hpp"

#include "display-text/CVFormat.hpp"
#include "ui/cards/NamedErrorCard.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/downloads/ShownTexts.hpp"
#include "ui/kit/EmptyStateView.hpp"
#include "ui/page/PageBlocks.hpp"
#include "ui/page/PageStatus.hpp"
#include "ui/shell/ColumnHeaders.hpp"

namespace corvane {

namespace {

QString detailText(const std::string& text) { return QString::fromStdString(text); }
// A string_view need not end in a zero byte, so its length is passed along instead of relying on a
// terminator.
QString detailText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

CVText* noteText(const QString& text) {
    return (new CVText(text, CVType::footnote(), CVColor::inkTertiary))->wrapping();
}

// Without a parent the widget has no owner until it is added to a layout that sits on a widget,
// which then adopts it.
QWidget* detailColumn(int spacing, QWidget* parent = nullptr) {
    auto* widget = new QWidget(parent);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return widget;
}

// A label and one or two value lines, the label column 150 wide.
QWidget* detailFact(const QString& label, const QString& value, std::optional<QString> caption,
                    CVDynamicColor valueColor = CVColor::ink) {
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* labelText = new CVText(label, CVType::footnote(), CVColor::inkSecondary);
    labelText->setFixedWidth(150);
    layout->addWidget(labelText, 0, Qt::AlignTop);
    auto* values = detailColumn(1);
    auto* valueText = (new CVText(value, CVType::footnote(), valueColor))->wrapping();
    valueText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    values->layout()->addWidget(valueText);
    if (caption) values->layout()->addWidget(noteText(*caption));
    layout->addWidget(values, 1);
    return row;
}

// The path stands on the first line and the kind, size and digest tag on the second. The list is
// set to uniform item sizes, so a change that gives some rows more lines than others would break
// its measuring.
QString fileRowText(const RepoFile& file) {
    return detailText(file.path) + QStringLiteral("\n") + detailText(DownloadPlanText::kindText(file)) +
           QStringLiteral("    ") + detailText(CVFormat::bytes(file.sizeBytes)) + QStringLiteral("    ") +
           detailText(DownloadPlanText::digestTag(file));
}

}  // namespace

DownloadDetailView::DownloadDetailView(ModelID model, std::shared_ptr<DownloadDetailSource> source,
                                       std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), model_(std::move(model), std::move(source)), dismiss_(std::move(dismiss)) {
    setObjectName(QStringLiteral("downloadDetail"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new MacColumnHeader(
        detailText(DownloadDetailText::title), false,
        [this] {
            if (dismiss_) dismiss_();
        },
        nullptr, this);
    back_ = header->backButton();
    outer->addWidget(header);
    outer->addWidget(new CVHairline());

    auto* scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    auto* page = new QWidget();
    page->setMaximumWidth(900);
    column_ = new QVBoxLayout(page);
    column_->setContentsMargins(24, 24, 24, 24);
    column_->setSpacing(16);
    sections_ = new QWidget();
    column_->addWidget(sections_);

    // The "Files" section keeps its field, switch and list across refreshes.
    auto* filesContent = detailColumn(8);
    countLine_ = noteText(QString());
    filesContent->layout()->addWidget(countLine_);
    auto* controls = new QHBoxLayout();
    controls->setSpacing(12);
    filter_ = new QLineEdit();
    filter_->setPlaceholderText(QStringLiteral("Filter by path"));
    filter_->setMaximumWidth(280);
    payloadOnly_ = new QCheckBox(QStringLiteral("Payload only"));
    payloadOnly_->setMinimumHeight(30);
    controls->addWidget(filter_, 1);
    controls->addWidget(payloadOnly_);
    static_cast<QVBoxLayout*>(filesContent->layout())->addLayout(controls);
    files_ = new QListView();
    rows_ = new QStringListModel(this);
    files_->setModel(rows_);
    files_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Lets the view measure one row and reuse the size for the others.
    files_->setUniformItemSizes(true);
    files_->setTextElideMode(Qt::ElideMiddle);
    files_->setMinimumHeight(240);
    filesContent->layout()->addWidget(files_);
    moreLine_ = noteText(QString());
    filesContent->layout()->addWidget(moreLine_);
    filesSection_ = new CVPageSection(QStringLiteral("Files"), true, filesContent);
    column_->addWidget(filesSection_);
    column_->addStretch(1);
    scroll->setWidget(page);
    outer->addWidget(scroll, 1);

    // textEdited fires for the user's typing but not for setText(), so refreshFiles() can write
    // the field without coming back here.
    connect(filter_, &QLineEdit::textEdited, this, [this](const QString& text) {
        model_.setFilter(text.toStdString());
        refreshFiles();
    });
    // Unlike textEdited, toggled also fires when code changes the switch, which is why
    // refreshFiles() blocks its signals.
    connect(payloadOnly_, &QCheckBox::toggled, this, [this](bool on) {
        model_.setShowsPayloadOnly(on);
        refreshFiles();
    });

    // The source is shared and may outlive this widget. The guarded pointer turns null when the
    // view is destroyed, so a callback still held elsewhere does nothing.
    QPointer<DownloadDetailView> self(this);
    model_.source().setOnChange([self] {
        if (self) self->refresh();
    });
    refresh();
}

// The model is a member and is destroyed only after this body, so its source can still be reached
// here.
DownloadDetailView::~DownloadDetailView() { model_.source().setOnChange({}); }

// Swaps in newly built sections, then refills the file list. The replacement is inserted at the
// old widget's index before that one is removed, which keeps it above the "Files" section.
void DownloadDetailView::refresh() {
    auto* replacement = buildSections();
    column_->insertWidget(column_->indexOf(sections_), replacement);
    replacement->show();
    // Removing a widget from a layout neither hides nor deletes it; without this the old sections
    // could stay painted until their deferred deletion.
    sections_->hide();
    column_->removeWidget(sections_);
    // Deletion waits for the event loop because a refresh can start in the click handler of a row
    // button inside these very sections; deleting them at once would destroy the button while it
    // is still emitting.
    sections_->deleteLater();
    sections_ = replacement;
    refreshFiles();
}

// Returns a column without a parent, which refresh() places. The order of the steps is the order
// on the page, and without a plan the column ends after the "No plan yet." message.
QWidget* DownloadDetailView::buildSections() {
    auto* sections = detailColumn(16);
    auto* layout = sections->layout();
    // A warning stays on top while set: forgetting the last other transfer removes the section it
    // would otherwise stand in, and the user must still read that its record survived.
    if (const auto& warning = model_.forgetWarning())
        layout->addWidget(
            new CVInlineNote(detailText(*warning), std::nullopt, CVPageStatusTone::attention, std::nullopt));

    const auto rows = model_.transferRows();
    if (!rows.empty()) {
        auto* list = detailColumn(0);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& transfer = rows[i];
            const bool shown = model_.isShown(transfer);
            auto* row = new QWidget();
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 8, 0, 8);
            auto* select = new QPushButton(
                (shown ? QStringLiteral("◉  ") : QStringLiteral("○  ")) +
                detailText(DownloadDetailText::rowHeadline(transfer.state)) + QStringLiteral("\n") +
                detailText(transfer.destinationPath.value_or(std::string(DownloadDetailText::noDestination))));
            select->setObjectName(QStringLiteral("transferRow"));
            select->setFlat(true);
            // A click flips a checkable button by itself, even on the row already shown. The
            // rebuild after the click sets the mark again from the model, so exactly the shown
            // transfer ends up marked.
            select->setCheckable(true);
            select->setChecked(shown);
            select->setStyleSheet(QStringLiteral("text-align: left;"));
            // The job is copied into the handler because the rows are local and gone by the time
            // of a click. Dereferencing it relies on transferRows() returning only transfers that
            // have a job.
            connect(select, &QPushButton::clicked, this, [this, job = *transfer.job] {
                model_.source().selectTransfer(job);
                refresh();
            });
            rowLayout->addWidget(select, 1);
            rowLayout->addWidget(new CVText(detailText(CVFormat::dateTime(transfer.updatedAt)), CVType::footnote(),
                                            CVColor::inkTertiary));
            if (model_.offersForget(transfer)) {
                auto* forget = new QPushButton(QStringLiteral("Forget"));
                forget->setObjectName(QStringLiteral("forgetLink"));
                forget->setFlat(true);
                // Only records the request and asks; nothing is forgotten until the dialog is
                // answered.
                connect(forget, &QPushButton::clicked, this, [this, job = *transfer.job] {
                    model_.requestForget(job);
                    presentForget();
                });
                rowLayout->addWidget(forget);
            }
            list->layout()->addWidget(row);
            // Lines go between rows only: three rows get two.
            if (i + 1 < rows.size()) list->layout()->addWidget(new CVHairline());
        }
        layout->addWidget(new CVPageSection(QStringLiteral("Transfers"), false, list));
    }

    const auto shown = model_.source().shownTransfer(model_.model());
    // Tested before the plan, so a stale transfer shows its card even when it has no plan.
    if (shown && shown->catalogEntryIsStale)
        layout->addWidget(new NamedErrorCard(
            detailText(DownloadDetailText::staleHeadline), detailText(DownloadDetailText::staleMessage),
            detailText(DownloadDetailText::staleNamedError), StatusChipTone::caution, {}, nullptr));
    if (!shown || !shown->plan) {
        layout->addWidget(new EmptyStateView(std::nullopt, detailText(DownloadDetailText::noPlanHeadline),
                                             detailText(DownloadDetailText::noPlanMessage), std::nullopt, {}));
        return sections;
    }
    // The reference stays valid because the local copy of the transfer shares ownership of the
    // plan until this method returns.
    const DownloadPlan& plan = *shown->plan;

    const auto index = DownloadDetailText::indexFacts(plan);
    auto* indexContent = detailColumn(8);
    indexContent->layout()->addWidget(new CVStatusLine(
        index.agree ? CVPageStatusTone::ready : CVPageStatusTone::attention, detailText(index.statusSentence)));
    indexContent->layout()->addWidget(detailFact(QStringLiteral("Declared by index"), detailText(index.declaredCount),
                                                 detailText(index.declaredBytes)));
    indexContent->layout()->addWidget(detailFact(QStringLiteral("Payload in the tree"), detailText(index.payloadCount),
                                                 detailText(index.payloadBytes)));
    indexContent->layout()->addWidget(
        detailFact(QStringLiteral("Whole tree"), detailText(index.treeCount), detailText(index.treeBytes)));
    indexContent->layout()->addWidget(detailFact(QStringLiteral("Delta"), detailText(index.delta), std::nullopt,
                                                 index.agree ? CVColor::success : CVColor::warning));
    const auto revision = DownloadPlanText::revisionValue(plan);
    indexContent->layout()->addWidget(detailFact(QStringLiteral("Revision"), detailText(revision.revision),
                                                 detailText(revision.caption),
                                                 revision.isExact ? CVColor::ink : CVColor::danger));
    if (index.note) indexContent->layout()->addWidget(noteText(detailText(*index.note)));
    layout->addWidget(new CVPageSection(QStringLiteral("Index versus tree"), true, indexContent));

    const auto groups = DownloadPlanText::digestGroups(plan);
    auto* digests = detailColumn(8);
    digests->layout()->addWidget(detailFact(detailText(DownloadPlanText::sha256Label),
                                            detailText(CVFormat::countFormatter(groups.sha256.size())),
                                            detailText(DownloadPlanText::sha256Caption)));
    digests->layout()->addWidget(detailFact(detailText(DownloadPlanText::gitBlobLabel),
                                            detailText(CVFormat::countFormatter(groups.gitBlobSHA1.size())),
                                            detailText(DownloadPlanText::gitBlobCaption)));
    digests->layout()->addWidget(
        (new CVText(detailText(DownloadPlanText::digestParagraph), CVType::footnote(), CVColor::inkSecondary))
            ->wrapping());
    layout->addWidget(new CVPageSection(QStringLiteral("Digests"), true, digests));
    return sections;
}

// Refills the "Files" section in place. It asks the source for the shown transfer again, so it
// also works alone after a filter or switch change, without rebuilding the sections above.
void DownloadDetailView::refreshFiles() {
    const auto shown = model_.source().shownTransfer(model_.model());
    const bool hasPlan = shown && shown->plan;
    filesSection_->setVisible(hasPlan);
    if (!hasPlan) {
        // Empties the list as well as hiding it, so that fileRows() does not keep the rows of a
        // plan no longer shown.
        rows_->setStringList({});
        return;
    }
    {
        const QSignalBlocker blockFilter(filter_);
        // The switch starts unchecked while the model starts with payload only, so the first
        // setChecked(true) would emit toggled and run this method again from within itself.
        const QSignalBlocker blockSwitch(payloadOnly_);
        // setText() moves the cursor to the end and drops the undo history, so the field is
        // written only when it differs from the model. While the user types they are already
        // equal.
        if (filter_->text().toStdString() != model_.filter()) filter_->setText(detailText(model_.filter()));
        payloadOnly_->setChecked(model_.showsPayloadOnly());
    }
    const auto content = model_.filesContent(shown->plan);
    countLine_->setText(detailText(content.countLine));
    QStringList lines;
    lines.reserve(static_cast<int>(content.rows.size()));
    // The indices are positions in this plan's file list, so they must be read against the same
    // plan they were computed from.
    for (auto index : content.rows) lines << fileRowText(shown->plan->files[index]);
    rows_->setStringList(lines);
    moreLine_->setText(content.moreLine ? detailText(*content.moreLine) : QString());
    moreLine_->setVisible(content.moreLine.has_value());
}

// The message is worked out from the pending job, so requestForget() must come first. A dialog
// still around from an earlier request is discarded before the new one is stored.
void DownloadDetailView::presentForget() {
    if (dialog_) dialog_->deleteLater();
    dialog_ = openForgetTransferDialog(this, model_.forgetMessage(), [this](bool forget) {
        if (forget) {
            model_.confirmForget();
            // Confirming may leave a warning or remove a row, so the page is rebuilt; a dismissal
            // only clears the pending request.
            refresh();
        } else {
            model_.dismissForget();
        }
    });
}

// Searches the current sections only. Replaced ones may still await deletion, but their buttons
// are not found.
QList<QPushButton*> DownloadDetailView::transferButtons() const {
    return sections_->findChildren<QPushButton*>(QStringLiteral("transferRow"));
}

QList<QPushButton*> DownloadDetailView::forgetLinks() const {
    return sections_->findChildren<QPushButton*>(QStringLiteral("forgetLink"));
}

// The qualified name is needed: inside the class, the member of the same name hides the free
// function.
QStringList DownloadDetailView::shownTexts() const { return corvane::shownTexts(this); }

}  // namespace corvane
