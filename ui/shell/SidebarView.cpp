/*
 * Builds the sidebar column and keeps it in step with the model. The observers of the state, the
 * defaults and the installed copies lead to refresh, which rebuilds the rows and selects the
 * destination's conversation with the selection signals blocked. In the other direction, a change
 * of the current row goes to select, which sets the destination. Renaming and deleting start from
 * the context menu and finish through a dialog's finished signal.
 */
#include "ui/shell/SidebarView.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/chat/RenameConversationSheet.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVBackgrounds.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/design/CVSymbols.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/shell/ColumnHeaders.hpp"
#include "ui/shell/ShellLines.hpp"
#include "ui/shell/ShellLinkButton.hpp"
#include "ui/shell/ShellSymbolButton.hpp"
#include "ui/shell/ShellSymbols.hpp"

namespace corvane {
namespace {

// The settings entry: gear, "Settings", then space; the whole padded row is the hit area.
class SidebarSettingsButton : public QPushButton {
public:
    explicit SidebarSettingsButton(QWidget* parent) : QPushButton(parent) {
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setToolTip(QStringLiteral("Settings (Ctrl+,)"));
        CVAccessibility::setLabel(this, QStringLiteral("settings"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 8, 12, 8);
        row->setSpacing(8);
        auto* gear = new QWidget(this);
        gear->setFixedSize(16, 16);
        gear->setAttribute(Qt::WA_TransparentForMouseEvents);
        // The gear is a plain widget, so the button paints it from the filter below instead of
        // through a subclass.
        gear->installEventFilter(this);
        gear_ = gear;
        row->addWidget(gear);
        auto* text = new CVText(QStringLiteral("Settings"), CVType::body(), CVColor::ink, this);
        row->addWidget(text);
        row->addStretch(1);
        // QPushButton takes its size hint from its own text and icon, not from a layout inside it,
        // so the row's height is set by hand. The gear with its margins needs 8 + 16 + 8 = 32.
        setMinimumHeight(34);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == gear_ && event->type() == QEvent::Paint) {
            QPainter painter(gear_);
            ShellSymbols::paint(painter, "gearshape", QRectF(0, 0, 16, 16), CVColor::inkSecondary.resolved(this));
            // Stops the event here, so the gear's own paint handler does not run.
            return true;
        }
        return QPushButton::eventFilter(watched, event);
    }

private:
    QWidget* gear_ = nullptr;
};

// The conversation list. Qt makes the first row current when the list gains focus without one;
// that is not the user's choice, so the selection binding ignores changes made while focus arrives.
class SidebarConversationList : public QListView {
public:
    // Rows draw their text 8 in from their edge: 8 more here puts it on the heading's 16-point
    // inset, and the selection wash sits inside the column as a sidebar list draws it.
    static constexpr int rowMargin = 8;

    explicit SidebarConversationList(QWidget* parent) : QListView(parent) {
        setViewportMargins(rowMargin, 0, rowMargin, 0);
        applySelectionWash();
    }
    bool isTakingFocus() const { return takingFocus_; }

protected:
    // The rows keep their own ink when selected, so the selection is a light wash of the tint (as a
    // sidebar list shows it) rather than the platform's solid highlight; again after every change
    // of appearance.
    void changeEvent(QEvent* event) override {
        QListView::changeEvent(event);
        if (event->type() == QEvent::PaletteChange) applySelectionWash();
    }
    void applySelectionWash() {
        const QColor wash = CVColor::interactiveWash().resolved(appearanceOf(this));
        // setPalette sends another PaletteChange, which leads back here through changeEvent. The
        // second pass finds the wash already in place and returns, which ends the recursion.
        if (palette().color(QPalette::Highlight) == wash) return;
        QPalette colours = palette();
        colours.setColor(QPalette::Highlight, wash);
        colours.setColor(QPalette::HighlightedText, CVColor::ink.resolved(appearanceOf(this)));
        setPalette(colours);
    }

    void focusInEvent(QFocusEvent* event) override {
        // The flag covers just the base handler, because currentChanged is emitted while that call
        // is still running. A row chosen afterwards counts as the user's.
        takingFocus_ = true;
        QListView::focusInEvent(event);
        takingFocus_ = false;
    }

private:
    bool takingFocus_ = false;
};

}  // namespace

SidebarView::SidebarView(std::shared_ptr<AppModel> model, ChatModel& chat, QWidget* parent, ConversationRowClock clock)
    : QWidget(parent), model_(std::move(model)), chat_(chat) {
    setObjectName(QStringLiteral("sidebar"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new MacSidebarHeader(QStringLiteral("Corvane"), this));

    auto* heading = new QHBoxLayout();
    heading->setContentsMargins(16, 12, 16, 8);
    heading->setSpacing(8);
    heading->addWidget(new CVText(QStringLiteral("Chats"), CVType::headline(), CVColor::inkSecondary, this));
    heading->addStretch(1);
    newChat_ = new ShellSymbolButton("square.and.pencil", QStringLiteral("New chat (Ctrl+N)"),
                                     QStringLiteral("new chat"), this);
    newChat_->setObjectName(QStringLiteral("new-chat"));
    connect(newChat_, &QAbstractButton::clicked, this, [this] { newChat(); });
    heading->addWidget(newChat_);
    column->addLayout(heading);

    rows_ = new ConversationListModel(clock, this);
    auto* list = new SidebarConversationList(this);
    list_ = list;
    list_->setObjectName(QStringLiteral("conversation-list"));
    // Has to come before the connection to selectionModel() below, since setModel installs a new
    // selection model.
    list_->setModel(rows_);
    list_->setItemDelegate(new ConversationRowDelegate(clock, list_));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setDragEnabled(false);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    sidebarListStyle(list_);
    // Follows the current row rather than clicks, so moving with the arrow keys opens
    // conversations too.
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this, list](const QModelIndex& current) {
                if (list->isTakingFocus()) {
                    // Put the shown destination back once Qt has finished moving the focus in.
                    QTimer::singleShot(0, this, [this] { refresh(); });
                    return;
                }
                if (!current.isValid()) return select(std::nullopt);
                select(rows_->rows().at(static_cast<std::size_t>(current.row())).id);
            });
    connect(list_, &QListView::customContextMenuRequested, this, &SidebarView::showContextMenu);
    column->addWidget(list_, 1);

    empty_ = new CVText(QStringLiteral("No conversations yet."), CVType::footnote(), CVColor::inkSecondary, this);
    empty_->setContentsMargins(16, 8, 16, 8);
    column->addWidget(empty_);
    // While the list is visible, its stretch factor of 1 wins the spare height. When it is hidden,
    // this spacer takes over and keeps the empty note under the heading.
    column->addStretch(0);

    // Chats that did not load are listed on the General page; the list says that there are some.
    unopened_ = new QWidget(this);
    unopened_->setObjectName(QStringLiteral("unopened-chats"));
    auto* unopenedRow = new QVBoxLayout(unopened_);
    unopenedRow->setContentsMargins(16, 8, 16, 8);
    unopenedRow->setSpacing(2);
    unopenedText_ = new CVText(QString(), CVType::footnote(), CVColor::warning, unopened_);
    unopenedText_->wrapping();
    unopenedRow->addWidget(unopenedText_);
    unopenedLink_ =
        new ShellLinkButton(QStringLiteral("Show in Settings"), "chevron.right", ShellLinkButton::SymbolSide::trailing,
                            CVType::footnote(), CVColor::accent, QMargins(0, 2, 0, 2), unopened_);
    unopenedLink_->setObjectName(QStringLiteral("unopened-chats-link"));
    connect(unopenedLink_, &QAbstractButton::clicked, this,
            [this] { model_->openSettings(AppModel::SettingsSection::general); });
    unopenedRow->addWidget(unopenedLink_, 0, Qt::AlignLeft);
    column->addWidget(unopened_);

    column->addWidget(shellDivider(this));
    settings_ = new SidebarSettingsButton(this);
    settings_->setObjectName(QStringLiteral("settings-entry"));
    connect(settings_, &QAbstractButton::clicked, this,
            [this] { model_->openSettings(AppModel::SettingsSection::general); });
    column->addWidget(settings_);

    observer_ = model_->observation().addObserver([this] { refresh(); });
    defaultsObserver_ = model_->defaultsObservation().addObserver([this] { refresh(); });
    // Whether a new chat can start also follows the installed copies (a scan or a verification
    // ending), which announce their changes on their own and perhaps on a worker's thread.
    if (model_->installed())
        installedObserver_ = model_->installed()->observation().addObserver([this] {
            // Queued onto this view's thread, since refresh touches widgets. With this as the
            // context object, a call still waiting when the view is destroyed is dropped.
            QMetaObject::invokeMethod(
                this, [this] { refresh(); }, Qt::QueuedConnection);
        });
    // The first fill comes last, because refresh uses widgets created throughout the constructor.
    refresh();
}

// The model is shared and can outlive the view, while the observers capture this, so each one has
// to be removed here. installedObserver_ is set only if the constructor found installed copies.
SidebarView::~SidebarView() {
    model_->observation().removeObserver(observer_);
    model_->defaultsObservation().removeObserver(defaultsObserver_);
    if (installedObserver_) model_->installed()->observation().removeObserver(*installedObserver_);
}

// Falls back to the raw model identifier when the catalog has no entry for it, so a row still
// names its model.
std::string SidebarView::modelName(const AppModel& model, const Conversation& conversation) {
    const auto entry = model.catalogEntry(conversation.settings.model);
    return entry ? entry->descriptor.displayName : conversation.settings.model.rawValue;
}

// 1 gives "One chat file…" and 3 gives "3 chat files…". Zero is not handled in the wording,
// because refresh hides the notice then.
std::string SidebarView::unopenedChatsText(std::size_t failures) {
    return failures == 1 ? "One chat file could not be opened."
                         : std::to_string(failures) + " chat files could not be opened.";
}

// Records the title and whether a turn is running at the moment of asking; later changes do not
// reach an open dialog.
ConversationDeletionRequest SidebarView::deletionRequest(const AppModel& model, const Conversation& conversation) {
    return ConversationDeletionRequest{conversation.id, conversation.title, model.isTurnRunning(conversation.id)};
}

void SidebarView::refresh() {
    std::vector<ConversationRow> rows;
    for (const Conversation& chat : model_->conversations.get())
        rows.push_back(ConversationRow::make(chat, modelName(*model_, chat), model_->isTurnRunning(chat.id)));
    const bool empty = rows.empty();
    {
        // Without the blocker, replacing the rows and setting the current index would emit
        // currentChanged, and select would set the destination as if the user had picked a row.
        const QSignalBlocker blocker(list_->selectionModel());
        rows_->setRows(std::move(rows));
        const std::optional<Uuid> shown = model_->destination.get().conversationID();
        int row = -1;
        // When the destination is not a conversation, shown is empty, the loop does not run and
        // row stays -1.
        for (std::size_t i = 0; shown && i < rows_->rows().size(); ++i)
            if (rows_->rows()[i].id == *shown) row = static_cast<int>(i);
        if (row >= 0) {
            list_->selectionModel()->setCurrentIndex(rows_->index(row), QItemSelectionModel::ClearAndSelect);
        } else {
            list_->selectionModel()->clearSelection();
            // clearSelection leaves the current index alone, so it is cleared separately.
            // Otherwise, after a visit to the settings, clicking the conversation shown before
            // would not change the current row and would not open it.
            list_->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
        }
    }
    // The blocked signals also kept the view from hearing about the new selection, so it is told
    // to repaint.
    list_->viewport()->update();
    list_->setVisible(!empty);
    empty_->setVisible(empty);
    const std::size_t unopened = model_->conversationLoadFailures.get().size();
    unopened_->setVisible(unopened > 0);
    if (unopened > 0) unopenedText_->setText(QString::fromStdString(unopenedChatsText(unopened)));
    newChat_->setEnabled(model_->defaultModelForNewChat().kind == NewChatReadiness::Kind::ready);
}

// No id means that no row is current, and the destination stays as it is.
void SidebarView::select(const std::optional<Uuid>& id) {
    if (!id) return;
    model_->destination.set(AppModel::Destination::conversation(*id));
}

void SidebarView::newChat() {
    // Asked again here, because the button's state dates from the last refresh. If the answer is
    // not ready, or names no model, the chat starts with the model from defaults().
    const NewChatReadiness readiness = model_->defaultModelForNewChat();
    if (readiness.kind == NewChatReadiness::Kind::ready && readiness.model) {
        model_->startNewChat(*readiness.model);
    } else {
        model_->startNewChat(model_->defaults().model);
    }
}

void SidebarView::requestRename(const Uuid& id) {
    renaming_ = id;
    // A second request replaces the sheet still held from the first.
    if (sheet_ != nullptr) sheet_->deleteLater();
    sheet_ = new RenameConversationSheet(chat_, id, this);
    connect(sheet_, &QDialog::finished, this, [this] {
        renaming_.reset();
        // This runs inside the sheet's own finished signal, so the sheet must not be destroyed
        // until control is back in the event loop.
        if (sheet_ != nullptr) sheet_->deleteLater();
        sheet_ = nullptr;
    });
    sheet_->open();
}

void SidebarView::requestDeletion(const Uuid& id) {
    const auto chat = model_->conversation(id);
    // The conversation can be gone by the time the menu action runs; then there is nothing to
    // confirm.
    if (!chat) return;
    pendingDeletion_ = deletionRequest(*model_, *chat);
    // A box that has closed stays allocated until the next request releases it here or the view is
    // destroyed.
    if (dialog_ != nullptr) dialog_->deleteLater();
    const QString title = QStringLiteral("Delete this conversation?");
    dialog_ = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
    dialog_->setObjectName(QStringLiteral("delete-conversation"));
    dialog_->setTextFormat(Qt::PlainText);
    dialog_->setInformativeText(QString::fromStdString(pendingDeletion_->message()));
    auto* remove = dialog_->addButton(QStringLiteral("Delete conversation"), QMessageBox::DestructiveRole);
    auto* cancel = dialog_->addButton(QMessageBox::Cancel);
    // Return must never confirm a deletion: Cancel is the default and the escape button.
    dialog_->setDefaultButton(cancel);
    dialog_->setEscapeButton(cancel);
    // In a dialog, an auto-default button becomes the default while it has focus, which would let
    // Return delete after tabbing to it.
    remove->setAutoDefault(false);
    // The box finishes before a button's own clicked signal reaches a later connection, so the
    // choice is read from the box itself once it has closed.
    QMessageBox* dialog = dialog_;
    // The handler keeps its own pointer to this box, since dialog_ moves on to the next one with a
    // later request. Cancel and Escape both end in the else branch.
    connect(dialog_, &QDialog::finished, this, [this, dialog, remove] {
        if (dialog->clickedButton() == remove) {
            confirmDeletion();
        } else {
            cancelDeletion();
        }
    });
    // open() returns at once, so the result is handled in the connection above, not after this
    // line.
    dialog_->open();
}

void SidebarView::confirmDeletion() {
    if (!pendingDeletion_) return;
    // The id is copied and the request cleared before the model is called, so a second
    // confirmation finds nothing pending and returns.
    const Uuid id = pendingDeletion_->id;
    pendingDeletion_.reset();
    model_->deleteConversation(id);
}

void SidebarView::cancelDeletion() { pendingDeletion_.reset(); }

void SidebarView::showContextMenu(const QPoint& position) {
    const QModelIndex index = list_->indexAt(position);
    if (!index.isValid()) return;
    // The actions keep the id rather than the row, because a refresh while the menu is open can
    // reorder or remove rows.
    const Uuid id = rows_->rows().at(static_cast<std::size_t>(index.row())).id;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(QStringLiteral("Rename…"), this, [this, id] { requestRename(id); });
    menu->addAction(QStringLiteral("Delete…"), this, [this, id] { requestDeletion(id); });
    // A scroll area reports the menu position in its viewport's coordinates. Mapping from the list
    // itself would be off by the row margin of 8.
    menu->popup(list_->viewport()->mapToGlobal(position));
}

}  // namespace corvane
