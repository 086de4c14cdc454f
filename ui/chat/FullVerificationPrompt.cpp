/*
 * Asks before a long read of a model copy and starts the verification once the user confirms.
 * present() keeps the copy and opens a dialog that is made on first use and reused afterwards.
 * finished() runs when the dialog closes, empties the pending copy and, for the start button
 * alone, queues the job on the main executor.
 */
#include "ui/chat/FullVerificationPrompt.hpp"

#include <QMessageBox>
#include <QPushButton>

#include "display-text/CVFormat.hpp"
#include "ui/chat/ChatModel.hpp"
#include "verification/verifier/ArtifactVerifier.hpp"

namespace corvane {

std::string verifyConfirmationText(const DiscoveredArtifact& copy) {
    // Only an absent expected size falls back to the bytes on disk; an expected size of 0 is kept
    // as 0.
    const std::uint64_t bytes = copy.expectedBytes.value_or(copy.bytesOnDisk);
    return "This will read approximately " + CVFormat::bytesOrNotPublished(bytes) + " and " +
           "may take a long time. It checks published digests, does not modify model files, " + "and can be cancelled.";
}

// The executor is held by plain reference and must outlive the prompt, while the model is held by
// a QPointer that turns null when the model is destroyed.
FullVerificationPrompt::FullVerificationPrompt(ChatModel& model, MainExecutor& main, QWidget* screen)
    : QObject(screen), model_(&model), main_(main), screen_(screen) {}

FullVerificationPrompt::~FullVerificationPrompt() = default;

void FullVerificationPrompt::present(const DiscoveredArtifact& copy) {
    pending_ = copy;
    if (dialog_ == nullptr) {
        dialog_ = new QMessageBox(screen_);
        dialog_->setIcon(QMessageBox::NoIcon);
        dialog_->setWindowTitle(QString::fromUtf8(title));
        dialog_->setText(QString::fromUtf8(title));
        dialog_->setTextFormat(Qt::PlainText);
        start_ = dialog_->addButton(QString::fromUtf8(startTitle), QMessageBox::AcceptRole);
        cancel_ = dialog_->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        dialog_->setEscapeButton(cancel_);
        dialog_->setDefaultButton(static_cast<QPushButton*>(start_));
        dialog_->setWindowModality(Qt::WindowModal);
        // Connected once, when the dialog is made; connecting on each present() would run
        // finished() several times per close.
        connect(dialog_, &QDialog::finished, this, [this] { finished(); });
    }
    dialog_->setInformativeText(QString::fromStdString(verifyConfirmationText(copy)));
    dialog_->open();
}

void FullVerificationPrompt::finished() {
    // Every way out clears the pending copy first; only the start button then starts the work.
    std::optional<DiscoveredArtifact> copy = std::exchange(pending_, std::nullopt);
    if (!copy || dialog_ == nullptr || dialog_->clickedButton() != start_) return;
    // The job holds the chat model (guarded) and the copy, never this prompt or its screen.
    main_.async([model = model_, copy = std::move(*copy)] {
        // The model can be destroyed between queueing and running, in which case the job does
        // nothing.
        if (model)
            model->startVerification(copy, ArtifactVerificationRequest::full(),
                                     ArtifactVerificationResumption::resumeIfPossible);
    });
}

}  // namespace corvane
