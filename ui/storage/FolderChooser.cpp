/*
 * Asks for a folder without blocking: choose() opens a dialog and returns at once, and the
 * completion is called later with the path, or with nothing if the dialog was dismissed.
 */
#include "ui/storage/FolderChooser.hpp"

namespace corvane {

namespace {

class DialogFolderChooser final : public FolderChooser {
public:
    void choose(QWidget* parent, const Request& request, Completion done) override {
        auto* dialog = new FolderChooserDialog(parent, request);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // Shared by both handlers, which run after choose() has returned. An accepted dialog emits
        // fileSelected and then finished, so without this flag the completion would run a second
        // time with nothing and look like a cancellation.
        auto answered = std::make_shared<bool>(false);
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                         [done, answered](const QString& path) {
                             *answered = true;
                             done(path.isEmpty() ? std::nullopt : std::optional<std::string>(path.toStdString()));
                         });
        QObject::connect(dialog, &QDialog::finished, dialog, [done, answered](int) {
            if (!*answered) done(std::nullopt);
        });
        dialog->open();
    }
};

}  // namespace

std::shared_ptr<FolderChooser> FolderChooser::dialog() { return std::make_shared<DialogFolderChooser>(); }

FolderChooserDialog::FolderChooserDialog(QWidget* parent, const FolderChooser::Request& request)
    : QFileDialog(parent) {
    setOption(QFileDialog::DontUseNativeDialog, true);
    // Takes effect only in the Directory file mode set next, so the two belong together.
    setOption(QFileDialog::ShowDirsOnly, true);
    setFileMode(QFileDialog::Directory);
    setAcceptMode(QFileDialog::AcceptOpen);
    setLabelText(QFileDialog::Accept, request.prompt);
    setWindowTitle(request.message);
    setWindowModality(Qt::WindowModal);
}

}  // namespace corvane
