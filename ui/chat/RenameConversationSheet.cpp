/*
 * Lets the user edit one conversation's title and hands the result to the ChatModel. The
 * constructor builds the form without a title; showEvent reads the current one from the model each
 * time the sheet appears. Every edit passes through renameEnabled, which decides whether the
 * Rename button can be pressed. The model is held by reference and must outlive the sheet.
 */
#include "ui/chat/RenameConversationSheet.hpp"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/chat/ChatModel.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

RenameConversationSheet::RenameConversationSheet(ChatModel& model, const Uuid& conversationID, QWidget* parent)
    : QDialog(parent), model_(model), conversationID_(conversationID) {
    setWindowTitle(QStringLiteral("Rename"));
    setWindowModality(Qt::WindowModal);
    setMinimumSize(minimumWidth, minimumHeight);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(20, 20, 20, 16);
    stack->setSpacing(12);
    auto* form = new QFormLayout();
    title_ = new QLineEdit(this);
    CVAccessibility::setLabel(title_, QStringLiteral("conversation title"));
    form->addRow(QStringLiteral("Title"), title_);
    stack->addLayout(form);
    stack->addWidget((new CVText(QStringLiteral("A renamed conversation keeps its name: the title stops being derived "
                                                "from the first message."),
                                 CVType::figureSmall(), CVColor::inkTertiary, this))
                         ->wrapping());
    stack->addStretch(1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    rename_ = new QPushButton(QStringLiteral("Rename"), this);
    // In a dialog an auto-default button becomes the default when it gets focus; turning that off
    // keeps Return on Cancel's neighbour.
    cancel_->setAutoDefault(false);
    rename_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(rename_);
    stack->addLayout(buttons);

    connect(title_, &QLineEdit::textChanged, this,
            [this](const QString& text) { rename_->setEnabled(renameEnabled(text)); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(rename_, &QPushButton::clicked, this, [this] {
        if (!renameEnabled(title_->text())) return;
        // The title is passed on as typed, with its outer blanks; renameEnabled trims nothing for
        // the caller.
        model_.renameConversation(conversationID_, title_->text().toStdString());
        accept();
    });
    rename_->setEnabled(false);
}

// Moves two indexes inward past the blanks and tests whether anything lies between them. For a
// space, a tab and a space, start reaches 3 and meets end, so the answer is false; for "  a " they
// stop at 2 and 3, so it is true.
bool RenameConversationSheet::renameEnabled(const QString& title) {
    qsizetype start = 0;
    qsizetype end = title.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(title[start])) ++start;
    while (end > start && blank(title[end - 1])) --end;
    return end > start;
}

void RenameConversationSheet::showEvent(QShowEvent* event) {
    // The conversation may no longer be in the model; the field is then empty and Rename stays
    // disabled.
    const Conversation* chat = model_.conversation(conversationID_);
    title_->setText(chat != nullptr ? QString::fromStdString(chat->title) : QString());
    // Set here as well because textChanged is not emitted when the new text equals the old, as
    // with an empty title in a fresh field.
    rename_->setEnabled(renameEnabled(title_->text()));
    title_->selectAll();
    title_->setFocus();
    QDialog::showEvent(event);
}

}  // namespace corvane
