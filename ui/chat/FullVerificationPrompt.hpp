// The confirmation asked before a full verification of a model copy started from a failed reply:
// its wording, and the window-modal dialog that holds the pending copy and, when confirmed, starts
// the verification on the main executor.
#pragma once

#include <QObject>
#include <QPointer>
#include <optional>
#include <string>

#include "platform/concurrency/MainExecutor.hpp"
#include "storage-locations/discovery/DiscoveryReport.hpp"

class QAbstractButton;
class QMessageBox;
class QWidget;

namespace corvane {

class ChatModel;

// "This will read approximately " + the copy's expected bytes (its bytes on disk when nothing is
// expected; "not published" when that is 0) + " and may take a long time. It checks published
// digests, does not modify model files, and can be cancelled."
std::string verifyConfirmationText(const DiscoveredArtifact& copy);

class FullVerificationPrompt : public QObject {
public:
    static constexpr const char* title = "Verify every model file?";
    static constexpr const char* startTitle = "Start full verification";

    // The dialog is window-modal over `screen`, and the prompt goes with it.
    FullVerificationPrompt(ChatModel& model, MainExecutor& main, QWidget* screen);
    ~FullVerificationPrompt() override;

    // Holds the copy and shows the dialog (its message follows the copy).
    void present(const DiscoveredArtifact& copy);
    const std::optional<DiscoveredArtifact>& pending() const { return pending_; }

    // The dialog while one has been made (tests press its buttons).
    QMessageBox* dialog() const { return dialog_; }
    QAbstractButton* startButton() const { return start_; }
    QAbstractButton* cancelButton() const { return cancel_; }

private:
    void finished();

    QPointer<ChatModel> model_;
    MainExecutor& main_;
    QWidget* screen_;
    std::optional<DiscoveredArtifact> pending_;
    QMessageBox* dialog_ = nullptr;
    QAbstractButton* start_ = nullptr;
    QAbstractButton* cancel_ = nullptr;
};

}  // namespace corvane
