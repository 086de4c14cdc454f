/*
 * Assembles the main window: a RootView in the centre, given a factory for the main layout, and
 * the CorvaneCommands that fill the menu bar and hold the shortcuts.
 */
#include "ui/shell/CorvaneWindow.hpp"

#include <QMenuBar>

#include "ui/shell/CorvaneCommands.hpp"
#include "ui/shell/MacRootView.hpp"
#include "ui/shell/RootView.hpp"

namespace corvane {

CorvaneWindow::CorvaneWindow(ShellServices services, std::function<void()> quit,
                             SettingsView::PageFactory downloadsPage, QWidget* parent)
    : QMainWindow(parent), services_(std::move(services)) {
    setObjectName(QStringLiteral("corvane-window"));
    setWindowTitle(QStringLiteral("Corvane"));
    setMinimumSize(minimumWidth, minimumHeight);
    resize(defaultWidth, defaultHeight);
    root_ = new RootView(
        services_.model,
        [this, downloadsPage](QWidget* parent) -> QWidget* {
            layout_ = new MacRootView(services_, downloadsPage, parent);
            return layout_;
        },
        this, services_.standingNotice);
    setCentralWidget(root_);
    commands_ = new CorvaneCommands(services_.model, services_.updater, menuBar(), this, std::move(quit));
    // Only the factory sets layout_, so it is still null if RootView has not asked for the layout
    // by now.
    if (layout_ != nullptr) layout_->yieldShortcutsToWindowActions();
}

CorvaneWindow::~CorvaneWindow() = default;

}  // namespace corvane
