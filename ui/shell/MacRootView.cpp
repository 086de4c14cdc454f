/*
 * Rebuilds the window's content from the application model: a reported change leads to refresh,
 * which shows the settings or the split layout, and within the split the centre and the inspector
 * decide separately whether they must be replaced. Parts that still match the model are kept.
 * Replaced widgets leave their layout, are hidden and are deleted later, and the pointers to them
 * are cleared or reassigned. The chosen inspector width is held here, and applyInspectorWidth fits
 * it to the window and places the boundary and handle over the inspector.
 */
#include "ui/shell/MacRootView.hpp"

#include <QHBoxLayout>
#include <QResizeEvent>
#include <QShortcut>
#include <QVBoxLayout>

#include "ui/chat/ConversationView.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVBackgrounds.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/shell/ColumnHeaders.hpp"
#include "ui/shell/ConversationInspector.hpp"
#include "ui/shell/GettingReadyContent.hpp"
#include "ui/shell/InspectorResizeHandle.hpp"
#include "ui/shell/InspectorWidth.hpp"
#include "ui/shell/ShellLines.hpp"
#include "ui/shell/SidebarView.hpp"

namespace corvane {
namespace {

// The inspector's leading edge: a hairline from just under its header to the bottom.
class InspectorBodyBoundary : public QWidget {
public:
    explicit InspectorBodyBoundary(QWidget* parent) : QWidget(parent) {
        // The line lies over the inspector and must not take clicks meant for what is beneath it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        CVAccessibility::hide(this);
        setAutoFillBackground(true);
        QPalette colours = palette();
        colours.setColor(QPalette::Window, CVColor::hairline.resolved(this));
        setPalette(colours);
    }
};

// The inspector's column, which places its overlays again whenever it is resized.
class InspectorHost : public QWidget {
public:
    InspectorHost(std::function<void()> onResize, QWidget* parent) : QWidget(parent), onResize_(std::move(onResize)) {}

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // The boundary and the handle are in no layout, so without this call they would keep their
        // old height.
        if (onResize_) onResize_();
    }

private:
    std::function<void()> onResize_;
};

}  // namespace

MacRootView::MacRootView(ShellServices services, SettingsView::PageFactory downloadsPage, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), downloadsPage_(std::move(downloadsPage)) {
    setObjectName(QStringLiteral("window-layout"));
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(0);
    observer_ = services_.model->observation().addObserver([this] { refresh(); });
    // The chats column's next step also follows the installed copies (a scan or a verification
    // ending), which announce their changes on their own and perhaps on a worker's thread.
    if (services_.model->installed())
        installedObserver_ = services_.model->installed()->observation().addObserver([this] {
            // Queuing moves the refresh to this view's thread, where widgets may be touched. With
            // `this` as the context, Qt drops a call still pending when the view is destroyed.
            QMetaObject::invokeMethod(
                this, [this] { refresh(); }, Qt::QueuedConnection);
        });
    // The observers report later changes only, so the first content is built here.
    refresh();
}

MacRootView::~MacRootView() {
    // The observers capture this view, so they are removed before it goes away.
    services_.model->observation().removeObserver(observer_);
    if (installedObserver_) services_.model->installed()->observation().removeObserver(*installedObserver_);
}

double MacRootView::inspectorMaximumWidth() const { return inspector_width::maximumFor(width()); }
double MacRootView::displayedInspectorWidth() const { return inspector_width::displayed(inspectorWidth_, width()); }

void MacRootView::setInspectorWidth(double value) {
    // The choice is cut to what the window allows now: asking for 510 where 459 fits keeps 459,
    // even if the window grows later. Narrowing the window, in contrast, leaves the stored choice
    // alone, so widening it brings that width back.
    inspectorWidth_ = inspector_width::stored(value, inspectorMaximumWidth());
    applyInspectorWidth();
}

void MacRootView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applyInspectorWidth();
}

// Empties the window for the other layout. Deletion is deferred because the change may have
// started in a widget that is being removed, such as one in the sidebar, whose handler is still
// running.
void MacRootView::clear() {
    if (settings_ != nullptr) {
        row_->removeWidget(settings_);
        settings_->hide();
        settings_->deleteLater();
        settings_ = nullptr;
    }
    if (split_ != nullptr) {
        row_->removeWidget(split_);
        split_->hide();
        split_->deleteLater();
        split_ = nullptr;
    }
    // These widgets are deleted along with the split that contains them, so only the pointers are
    // reset.
    sidebar_ = nullptr;
    main_ = nullptr;
    centre_ = nullptr;
    conversation_ = nullptr;
    chats_ = nullptr;
    chatsReadiness_.reset();
    inspectorHost_ = nullptr;
    inspector_ = nullptr;
    handle_ = nullptr;
    boundary_ = nullptr;
    // With the remembered conversation and readiness gone, the next split cannot mistake its empty
    // centre for one already up to date.
    shownConversation_.reset();
}

void MacRootView::refresh() {
    if (services_.model->destination.get().isSettings()) {
        showSettings();
    } else {
        showSplit();
    }
}

void MacRootView::showSettings() {
    // Later changes while the settings are open must not rebuild the screen and lose what the user
    // is doing there.
    if (settings_ != nullptr) return;
    clear();
    settings_ = new SettingsView(services_, downloadsPage_, this);
    row_->addWidget(settings_, 1);
}

void MacRootView::showSplit() {
    // The sidebar and frame are built once and survive a change of chat; the two calls at the end
    // run on every refresh.
    if (split_ == nullptr) {
        clear();
        split_ = new QWidget(this);
        auto* row = new QHBoxLayout(split_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        auto* material = new CVSidebarMaterial(split_);
        material->setFixedWidth(SidebarView::width);
        auto* materialColumn = new QVBoxLayout(material);
        materialColumn->setContentsMargins(0, 0, 0, 0);
        sidebar_ = new SidebarView(services_.model, *services_.chat, material);
        materialColumn->addWidget(sidebar_);
        row->addWidget(material);
        row->addWidget(shellDivider(split_, QFrame::VLine));
        auto* mainArea = new QWidget(split_);
        main_ = new QHBoxLayout(mainArea);
        main_->setContentsMargins(0, 0, 0, 0);
        main_->setSpacing(0);
        row->addWidget(mainArea, 1);
        row_->addWidget(split_, 1);
    }
    refreshCentre();
    refreshInspector();
}

void MacRootView::refreshCentre() {
    AppModel& model = *services_.model;
    const std::optional<Uuid> shown = model.destination.get().conversationID();
    if (shown) {
        // Keeping the same chat's view preserves its state, which a rebuild on an unrelated model
        // change would discard.
        if (conversation_ != nullptr && shownConversation_ == shown) return;
    } else {
        const NewChatReadiness readiness = model.defaultModelForNewChat();
        // The "Chats" column does not update itself, so a different readiness means building a new
        // one.
        if (chats_ != nullptr && chatsReadiness_ == readiness) return;
        chatsReadiness_ = readiness;
    }
    if (centre_ != nullptr) {
        // Hidden at once: until it is deleted, a shown old chat would still answer its shortcuts,
        // and two shown composers make Ctrl+Return ambiguous, so that neither sends.
        main_->removeWidget(centre_);
        centre_->hide();
        centre_->deleteLater();
    }
    conversation_ = nullptr;
    chats_ = nullptr;
    shownConversation_ = shown;
    if (shown) {
        chatsReadiness_.reset();
        conversation_ = new ConversationView(*services_.chat, *shown, main_->parentWidget());
        centre_ = conversation_;
        yieldShortcutsToWindowActions();
    } else {
        auto* column = new QWidget(main_->parentWidget());
        column->setObjectName(QStringLiteral("chats-column"));
        canvasBackground(column);
        CVAccessibility::setLabel(column, QStringLiteral("Chats"));
        auto* stack = new QVBoxLayout(column);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(0);
        stack->addWidget(new MacColumnHeader(QStringLiteral("Chats"), false, nullptr, nullptr, column));
        stack->addWidget(shellDivider(column, QFrame::HLine));
        auto* padded = new QWidget(column);
        auto* paddedLayout = new QVBoxLayout(padded);
        paddedLayout->setContentsMargins(48, 48, 48, 48);
        paddedLayout->addWidget(GettingReadyContent::make(model, padded), 1);
        stack->addWidget(padded, 1);
        chats_ = column;
        centre_ = column;
    }
    // Index 0 keeps the centre to the left of an inspector that is already there, and the stretch
    // gives it the width the inspector leaves.
    main_->insertWidget(0, centre_, 1);
}

// Compares keys with the window's actions as they are at the time of the call, so an action added
// later needs another call.
void MacRootView::yieldShortcutsToWindowActions() {
    if (conversation_ == nullptr) return;
    const QList<QAction*> owners = window()->actions();
    for (QShortcut* shortcut : conversation_->findChildren<QShortcut*>()) {
        for (const QAction* action : owners) {
            // Without the test for empty, a chat shortcut with no key would match an action that
            // has none either.
            if (!action->shortcut().isEmpty() && action->shortcut() == shortcut->key()) shortcut->setEnabled(false);
        }
    }
}

void MacRootView::refreshInspector() {
    AppModel& model = *services_.model;
    const std::optional<Uuid> shown = model.destination.get().conversationID();
    const bool wanted = shown && model.conversationPanel.get().has_value();
    // `shown` is set whenever `wanted` is true, so it can be dereferenced. For the same chat,
    // refitting the width is enough.
    if (wanted && inspector_ != nullptr && inspector_->conversationID() == *shown) return applyInspectorWidth();
    if (inspectorHost_ != nullptr) {
        main_->removeWidget(inspectorHost_);
        inspectorHost_->hide();
        inspectorHost_->deleteLater();
        inspectorHost_ = nullptr;
        inspector_ = nullptr;
        handle_ = nullptr;
        boundary_ = nullptr;
    }
    if (!wanted) return;
    inspectorHost_ = new InspectorHost([this] { applyInspectorWidth(); }, main_->parentWidget());
    auto* hostLayout = new QVBoxLayout(inspectorHost_);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    // Only the inspector goes into the host's layout; the boundary and handle made next are placed
    // by hand, so that they can overlap it.
    inspector_ = new ConversationInspector(services_.model, *services_.chat, services_.share, *shown, inspectorHost_);
    hostLayout->addWidget(inspector_);
    boundary_ = new InspectorBodyBoundary(inspectorHost_);
    handle_ = new ConversationInspectorResizeHandle([this] { return displayedInspectorWidth(); },
                                                    [this](double value) { setInspectorWidth(value); },
                                                    [this] { return inspectorMaximumWidth(); }, inspectorHost_);
    // Added without a stretch, so the host keeps its fixed width while the centre absorbs changes
    // of the window's.
    main_->addWidget(inspectorHost_);
    applyInspectorWidth();
}

void MacRootView::applyInspectorWidth() {
    if (inspectorHost_ == nullptr) return;
    const int shownWidth = static_cast<int>(displayedInspectorWidth());
    // A changed width resizes the host, whose callback leads back here; that call sets the same
    // width again, so the cycle ends.
    inspectorHost_->setFixedWidth(shownWidth);
    const int band = static_cast<int>(inspector_width::headerBand);
    // A host 800 high leaves 800 - 53 = 747 for the body; one shorter than the header band gives
    // 0, not a negative height.
    const int bodyHeight = std::max(0, inspectorHost_->height() - band);
    if (boundary_ != nullptr) {
        boundary_->setGeometry(0, band, 1, bodyHeight);
        boundary_->raise();
    }
    if (handle_ != nullptr) {
        handle_->setGeometry(0, band, static_cast<int>(inspector_width::handleWidth), bodyHeight);
        // Raised after the boundary, so the handle is on top and its full width takes the pointer,
        // including the column where the line runs.
        handle_->raise();
        // Resizing the window can change the shown width without the handle being used, so the
        // spoken value is updated here too.
        handle_->refreshValue();
    }
}

}  // namespace corvane
