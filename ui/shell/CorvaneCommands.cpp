/*
 * Builds the menu actions once, then keeps their titles and enabled states in step with the model,
 * the run controller and the updater. A trigger calls into one of these; observers and the opening
 * of a menu lead to refresh(), which gathers the inputs, has menuCommandState() decide and writes
 * the result to the actions. The constructor creates the actions before anything can call
 * refresh(), which dereferences them unchecked. The updater may be null and is tested before use;
 * the model may not.
 */
#include "ui/shell/CorvaneCommands.hpp"

#include <QMenu>
#include <QPointer>
#include <QWidget>

#include "ui/shell/MenuCommandState.hpp"

namespace corvane {

// With an empty shortcut, as Check for Updates and About pass, the action lives in its menu alone
// and window is not touched.
QAction* CorvaneCommands::add(QMenu* menu, const QString& title, const QKeySequence& shortcut, QWidget* window) {
    auto* action = menu->addAction(title);
    if (!shortcut.isEmpty()) {
        action->setShortcut(shortcut);
        action->setShortcutContext(Qt::WindowShortcut);
        // The menu remains the action's owner; adding it to the window as well lets the shortcut
        // work even while the menu bar is hidden.
        window->addAction(action);
    }
    return action;
}

// The window becomes the QObject parent and so deletes this object. A key sequence given to two
// actions here would be ambiguous to Qt, which then triggers neither.
CorvaneCommands::CorvaneCommands(std::shared_ptr<AppModel> model, SoftwareUpdater* updater, QMenuBar* menuBar,
                                 QWidget* window, std::function<void()> quit)
    : QObject(window), model_(std::move(model)), updater_(updater) {
    QMenu* file = menuBar->addMenu(QStringLiteral("&File"));
    newChat_ = add(file, QStringLiteral("New Chat"), QKeySequence(Qt::CTRL | Qt::Key_N), window);
    settings_ = add(file, QStringLiteral("Settings\u2026"), QKeySequence(Qt::CTRL | Qt::Key_Comma), window);
    file->addSeparator();
    quit_ = add(file, QStringLiteral("Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q), window);

    QMenu* view = menuBar->addMenu(QStringLiteral("&View"));
    conversationInformation_ = add(view, QStringLiteral("Show Conversation Information"),
                                   QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_I), window);
    instrumentsPanel_ = add(view, QStringLiteral("Instruments Panel"),
                            QKeySequence(Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_I), window);
    view->addSeparator();
    models_ = add(view, QStringLiteral("Models"), QKeySequence(Qt::CTRL | Qt::Key_2), window);

    QMenu* chat = menuBar->addMenu(QStringLiteral("&Chat"));
    stop_ = add(chat, QStringLiteral("Stop"), QKeySequence(Qt::CTRL | Qt::Key_Period), window);
    regenerate_ =
        add(chat, QStringLiteral("Regenerate Last Turn"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R), window);
    chat->addSeparator();
    refreshModels_ = add(chat, QStringLiteral("Refresh Models"), QKeySequence(Qt::CTRL | Qt::Key_R), window);

    QMenu* help = menuBar->addMenu(QStringLiteral("&Help"));
    checkForUpdates_ = add(help, QStringLiteral("Check for Updates\u2026"), QKeySequence(), window);
    about_ = add(help, QStringLiteral("About Corvane"), QKeySequence(), window);

    // The handlers capture a plain reference, which model_ keeps valid for this object's lifetime.
    AppModel& state = *model_;
    connect(newChat_, &QAction::triggered, this, [this, &state] {
        const NewChatReadiness readiness = state.defaultModelForNewChat();
        // Readiness is asked for again here because the enabled state dates from the last
        // refresh(); without a ready model the chat starts with the defaults' model.
        if (readiness.kind == NewChatReadiness::Kind::ready && readiness.model) {
            state.startNewChat(*readiness.model);
        } else {
            state.startNewChat(state.defaults().model);
        }
        refresh();
    });
    connect(settings_, &QAction::triggered, this, [&state] { state.openSettings(AppModel::SettingsSection::general); });
    // An empty quit function leaves the action without effect.
    connect(quit_, &QAction::triggered, this, [quit = std::move(quit)] {
        if (quit) quit();
    });
    connect(conversationInformation_, &QAction::triggered, this,
            [&state] { state.setConversationPanel(toggledConversationPanel(state.conversationPanel.get())); });
    // Sets the panel where the action above toggles it, so a second press asks for the instruments
    // again and does not close them.
    connect(instrumentsPanel_, &QAction::triggered, this,
            [&state] { state.setConversationPanel(AppModel::ConversationPanel::instruments); });
    connect(models_, &QAction::triggered, this, [&state] { state.openSettings(AppModel::SettingsSection::models); });
    connect(stop_, &QAction::triggered, this, [this, &state] {
        state.run().stop();
        refresh();
    });
    connect(regenerate_, &QAction::triggered, this, [&state] {
        // When no conversation is shown, get_if gives null and nothing is retried.
        if (const auto* shown = std::get_if<AppModel::Destination::Conversation>(&state.destination.get().value)) {
            state.retryTurn(shown->id);
        }
    });
    connect(refreshModels_, &QAction::triggered, this, [&state] { state.refreshPublishedModels(); });
    connect(checkForUpdates_, &QAction::triggered, this, [this] {
        if (updater_) updater_->checkForUpdates();
        refresh();
    });
    connect(about_, &QAction::triggered, this, [&state] { state.openSettings(AppModel::SettingsSection::about); });
    // Menus opened by the pointer read the state afresh (the updater's check may have ended).
    for (QMenu* menu : {file, view, chat, help}) connect(menu, &QMenu::aboutToShow, this, [this] { refresh(); });

    // These observers are not Qt connections, so they do not end with this object by themselves:
    // the destructor removes them, and the QPointer makes a late call do nothing.
    QPointer<CorvaneCommands> self(this);
    modelObserver_ = state.observation().addObserver([self] {
        if (self) self->refresh();
    });
    runObserver_ = state.run().addObserver([self](RunController::Property) {
        if (self) self->refresh();
    });
    if (updater_) {
        updaterObserver_ = updater_->observation().addObserver([self] {
            if (self) self->refresh();
        });
    }
    refresh();
}

// The updater is not owned and is used here once more, so it must outlive this object.
CorvaneCommands::~CorvaneCommands() {
    model_->observation().removeObserver(modelObserver_);
    model_->run().removeObserver(runObserver_);
    if (updater_) updater_->observation().removeObserver(updaterObserver_);
}

// Recomputes everything from current values, so extra calls do no harm. Settings, Quit, Models,
// Refresh Models and About are not touched and stay enabled.
void CorvaneCommands::refresh() {
    MenuCommandInputs inputs;
    inputs.showsConversation =
        std::holds_alternative<AppModel::Destination::Conversation>(model_->destination.get().value);
    inputs.panelOpen = model_->conversationPanel.get().has_value();
    inputs.runInFlight = model_->run().snapshot().state.isLive();
    inputs.isStopping = model_->run().isStopping();
    inputs.newChatModelReady = model_->defaultModelForNewChat().kind == NewChatReadiness::Kind::ready;
    inputs.canCheckForUpdates = updater_ && updater_->canCheckForUpdates();
    const MenuCommandState state = menuCommandState(inputs);
    conversationInformation_->setText(QString::fromStdString(state.conversationInformationTitle));
    conversationInformation_->setEnabled(state.conversationInformationEnabled);
    instrumentsPanel_->setEnabled(state.instrumentsPanelEnabled);
    stop_->setText(QString::fromStdString(state.stopTitle));
    stop_->setEnabled(state.stopEnabled);
    regenerate_->setEnabled(state.regenerateEnabled);
    newChat_->setEnabled(state.newChatEnabled);
    checkForUpdates_->setEnabled(state.checkForUpdatesEnabled);
    // A null updater gets the same explanation as an unsigned build; otherwise the empty string
    // makes Qt fall back to a tooltip taken from the action's text.
    checkForUpdates_->setToolTip(updater_ && updater_->state() != SoftwareUpdaterState::unsignedBuild
                                     ? QString()
                                     : QStringLiteral("This build has no update feed, so updates are disabled."));
}

}  // namespace corvane
