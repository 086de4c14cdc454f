/*
 * Shows one of two panels for a conversation, with the choice held in the app model and not in the
 * widget. Clicks on the segments or the hide button only write to the model; the model's observer
 * then calls refresh, which checks the matching segment and swaps the panel if its kind changed.
 * Changes made elsewhere in the app therefore take the same path as clicks.
 */
#include "ui/shell/ConversationInspector.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "ui/chat/ConversationSettingsView.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVBackgrounds.hpp"
#include "ui/instruments/AppInstrumentSource.hpp"
#include "ui/instruments/InstrumentPanelView.hpp"
#include "ui/shell/ColumnHeaders.hpp"
#include "ui/shell/ShellLines.hpp"
#include "ui/shell/ShellSegment.hpp"
#include "ui/shell/ShellSymbolButton.hpp"

namespace corvane {
namespace {

ShellSegment* inspectorSegment(const QString& title, QWidget* parent) { return new ShellSegment(title, parent); }

}  // namespace

// The chat model is held by reference and passed on to the settings panel, so it must outlive this
// widget. The conversation is fixed for the widget's lifetime.
ConversationInspector::ConversationInspector(std::shared_ptr<AppModel> model, ChatModel& chat,
                                             std::shared_ptr<ShareService> share, Uuid conversationID, QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      chat_(chat),
      share_(std::move(share)),
      conversationID_(conversationID) {
    setObjectName(QStringLiteral("conversation-inspector"));
    canvasBackground(this);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);

    hide_ =
        new ShellSymbolButton("slider.horizontal.3", QStringLiteral("Hide chat controls and instruments (Ctrl+Alt+I)"),
                              QStringLiteral("hide chat controls and instruments"));
    hide_->setObjectName(QStringLiteral("hide-inspector"));
    connect(hide_, &QAbstractButton::clicked, this, [this] {
        // Clears the choice only if there is one, avoiding a needless write to the model. The
        // widget does not hide itself here.
        if (model_->conversationPanel.get()) model_->conversationPanel.set(std::nullopt);
    });
    column_->addWidget(new MacColumnHeader(QString(), false, nullptr, hide_, this));
    column_->addWidget(shellDivider(this));

    auto* pickerRow = new QHBoxLayout();
    pickerRow->setContentsMargins(12, 8, 12, 8);
    pickerRow->setSpacing(0);
    auto* picker = new QWidget(this);
    picker->setObjectName(QStringLiteral("inspector-picker"));
    CVAccessibility::setLabel(picker, QStringLiteral("what this panel shows"));
    auto* segments = new QHBoxLayout(picker);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(4);
    settingsSegment_ = inspectorSegment(QStringLiteral("Chat settings"), picker);
    instrumentsSegment_ = inspectorSegment(QStringLiteral("Instruments"), picker);
    auto* group = new QButtonGroup(this);
    // Checking one segment unchecks the other, so refresh only has to check the wanted one.
    group->setExclusive(true);
    group->addButton(settingsSegment_);
    group->addButton(instrumentsSegment_);
    segments->addWidget(settingsSegment_, 1);
    segments->addWidget(instrumentsSegment_, 1);
    connect(settingsSegment_, &QAbstractButton::clicked, this,
            [this] { model_->setConversationPanel(AppModel::ConversationPanel::chatSettings); });
    connect(instrumentsSegment_, &QAbstractButton::clicked, this,
            [this] { model_->setConversationPanel(AppModel::ConversationPanel::instruments); });
    pickerRow->addWidget(picker, 1);
    column_->addLayout(pickerRow);
    column_->addWidget(shellDivider(this));

    observer_ = model_->observation().addObserver([this] { refresh(); });
    // Builds the first panel now, without waiting for a change in the model.
    refresh();
}

// The observer captures this, so it must be gone before the widget is. model_ is still alive here,
// since members are destroyed after the destructor's body.
ConversationInspector::~ConversationInspector() { model_->observation().removeObserver(observer_); }

// With no choice there is still a panel to show, so refresh never has to handle an empty case.
AppModel::ConversationPanel ConversationInspector::shownPanel(
    const std::optional<AppModel::ConversationPanel>& chosen) {
    return chosen.value_or(AppModel::ConversationPanel::chatSettings);
}

QAbstractButton* ConversationInspector::segment(AppModel::ConversationPanel which) const {
    return which == AppModel::ConversationPanel::instruments ? instrumentsSegment_ : settingsSegment_;
}

void ConversationInspector::refresh() {
    const AppModel::ConversationPanel wanted = shownPanel(model_->conversationPanel.get());
    {
        // Checking a segment here only mirrors the model, so the buttons' signals stay silent
        // meanwhile.
        const QSignalBlocker a(settingsSegment_);
        const QSignalBlocker b(instrumentsSegment_);
        segment(wanted)->setChecked(true);
    }
    // The observer may report changes that have nothing to do with the panel; keeping the widget
    // then preserves what it holds. The null test matters on the first call, because panelKind_
    // already starts as chatSettings and would match before any panel exists.
    if (panel_ != nullptr && wanted == panelKind_) return;
    if (panel_ != nullptr) {
        column_->removeWidget(panel_);
        // Deletion waits for the event loop, so a refresh set off from inside the old panel
        // doesn't destroy it in mid-call. Hiding it keeps it from showing beside the new one until
        // then.
        panel_->hide();
        panel_->deleteLater();
    }
    panelKind_ = wanted;
    if (wanted == AppModel::ConversationPanel::instruments) {
        panel_ = new InstrumentPanelView(std::make_shared<AppInstrumentSource>(model_, conversationID_), share_, this);
    } else {
        panel_ = new ConversationSettingsView(chat_, conversationID_, this);
    }
    // The panel goes below the header and the switch, and its stretch gives it the remaining
    // height.
    column_->addWidget(panel_, 1);
}

}  // namespace corvane
