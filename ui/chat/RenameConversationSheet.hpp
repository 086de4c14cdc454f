// The sheet, opened from a chat row, in which the user gives a chat a title of their own: refilled
// with the chat's title each time it is shown; Return renames, Esc cancels.
#pragma once

#include <QDialog>

#include "platform/text/Uuid.hpp"

class QLineEdit;
class QPushButton;

namespace corvane {

class ChatModel;

class RenameConversationSheet : public QDialog {
public:
    RenameConversationSheet(ChatModel& model, const Uuid& conversationID, QWidget* parent = nullptr);

    static constexpr int minimumWidth = 360;
    static constexpr int minimumHeight = 200;

    // "Rename" is offered while the title, with spaces and tabs removed from both ends, is not empty
    // (the application's own rule trims every kind of white space and may still keep the old title).
    static bool renameEnabled(const QString& title);

    QLineEdit* titleField() const { return title_; }
    QPushButton* renameButton() const { return rename_; }
    QPushButton* cancelButton() const { return cancel_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    ChatModel& model_;
    Uuid conversationID_;
    QLineEdit* title_;
    QPushButton* rename_;
    QPushButton* cancel_;
};

}  // namespace corvane
