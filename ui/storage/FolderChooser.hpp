// Choosing a folder for the application to read: the seam the add button asks, and the dialog
// behind it in the application (a non-native directory dialog, opened window-modal with open()).
#pragma once

#include <QFileDialog>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane {

class FolderChooser {
public:
    struct Request {
        QString prompt;
        QString message;
    };
    using Completion = std::function<void(std::optional<std::string> folderPath)>;

    virtual ~FolderChooser() = default;
    // Shows the chooser; `done` receives the chosen folder's path, or nothing when it was dismissed.
    virtual void choose(QWidget* parent, const Request& request, Completion done) = 0;

    // The dialog chooser the application uses.
    static std::shared_ptr<FolderChooser> dialog();
};

// Directories only, one at a time, new folders allowed; the accept button reads the prompt and the
// message stands as the window title. No starting directory is set.
class FolderChooserDialog : public QFileDialog {
public:
    FolderChooserDialog(QWidget* parent, const FolderChooser::Request& request);
};

}  // namespace corvane
