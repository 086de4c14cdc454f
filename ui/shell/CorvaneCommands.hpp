// The window's menus (File, View, Chat, Help) acting on the central state, its run controller and
// the update checker. Each key has one owner: these actions hold the window's shortcuts (the
// composer's stop key included), and their titles and enabled states follow the state.
#pragma once

#include <QAction>
#include <QMenuBar>
#include <QObject>
#include <cstdint>
#include <memory>

#include "app/state/AppModel.hpp"
#include "ui/shell/SoftwareUpdater.hpp"

class QWidget;

namespace corvane {

class CorvaneCommands : public QObject {
public:
    // Adds the menus to `menuBar` and the actions to `window`, so their shortcuts act in the window.
    CorvaneCommands(std::shared_ptr<AppModel> model, SoftwareUpdater* updater, QMenuBar* menuBar, QWidget* window,
                    std::function<void()> quit);
    ~CorvaneCommands() override;

    QAction* checkForUpdates() const { return checkForUpdates_; }
    QAction* newChat() const { return newChat_; }
    QAction* settings() const { return settings_; }
    QAction* quit() const { return quit_; }
    QAction* conversationInformation() const { return conversationInformation_; }
    QAction* instrumentsPanel() const { return instrumentsPanel_; }
    QAction* models() const { return models_; }
    QAction* stop() const { return stop_; }
    QAction* regenerate() const { return regenerate_; }
    QAction* refreshModels() const { return refreshModels_; }
    QAction* about() const { return about_; }

    // Re-reads the state into titles and enabled states (also run on every change it observes).
    void refresh();

private:
    QAction* add(QMenu* menu, const QString& title, const QKeySequence& shortcut, QWidget* window);

    std::shared_ptr<AppModel> model_;
    SoftwareUpdater* updater_;
    std::uint64_t modelObserver_ = 0;
    std::uint64_t runObserver_ = 0;
    std::uint64_t updaterObserver_ = 0;
    QAction* checkForUpdates_ = nullptr;
    QAction* newChat_ = nullptr;
    QAction* settings_ = nullptr;
    QAction* quit_ = nullptr;
    QAction* conversationInformation_ = nullptr;
    QAction* instrumentsPanel_ = nullptr;
    QAction* models_ = nullptr;
    QAction* stop_ = nullptr;
    QAction* regenerate_ = nullptr;
    QAction* refreshModels_ = nullptr;
    QAction* about_ = nullptr;
};

}  // namespace corvane
