// The application's one window: the root view (refusal, or banner over the window layout), the
// menu commands, 1120 by 720 at first and never smaller than 960 by 560.
#pragma once

#include <QMainWindow>
#include <functional>

#include "ui/shell/SettingsView.hpp"
#include "ui/shell/ShellServices.hpp"

namespace corvane {

class CorvaneCommands;
class MacRootView;
class RootView;

class CorvaneWindow : public QMainWindow {
public:
    static constexpr int defaultWidth = 1120;
    static constexpr int defaultHeight = 720;
    static constexpr int minimumWidth = 960;
    static constexpr int minimumHeight = 560;

    // `quit` ends the application (the File menu's Quit).
    CorvaneWindow(ShellServices services, std::function<void()> quit, SettingsView::PageFactory downloadsPage = nullptr,
                  QWidget* parent = nullptr);
    ~CorvaneWindow() override;

    RootView* root() const { return root_; }
    // The window layout; none in a refused launch.
    MacRootView* layout() const { return layout_; }
    CorvaneCommands* commands() const { return commands_; }
    const ShellServices& services() const { return services_; }

private:
    ShellServices services_;
    RootView* root_ = nullptr;
    MacRootView* layout_ = nullptr;
    CorvaneCommands* commands_ = nullptr;
};

}  // namespace corvane
