#include "ui/downloads/ForgetTransferDialog.hpp"

#include <QPushButton>

namespace corvane {

QMessageBox* openForgetTransferDialog(QWidget* parent, const std::string& message,
                                      std::function<void(bool forget)> finished) {
    auto* dialog = new QMessageBox(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setIcon(QMessageBox::Warning);
    dialog->setWindowTitle(QStringLiteral("Forget this transfer?"));
    dialog->setText(QStringLiteral("Forget this transfer?"));
    dialog->setTextFormat(Qt::PlainText);
    dialog->setInformativeText(QString::fromStdString(message));
    auto* forget = dialog->addButton(QStringLiteral("Forget"), QMessageBox::DestructiveRole);
    auto* cancel = dialog->addButton(QMessageBox::Cancel);
    dialog->setDefaultButton(cancel);
    dialog->setEscapeButton(cancel);
    // The box closes itself on any button before a button's own clicked slots would run, so the
    // pressed button is read when it has finished.
    QObject::connect(dialog, &QMessageBox::finished, dialog,
                     [dialog, forget, finished = std::move(finished)] { finished(dialog->clickedButton() == forget); });
    dialog->open();
    return dialog;
}

}  // namespace corvane
