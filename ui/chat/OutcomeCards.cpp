/*
 * Builds the cards shown when a run is refused or ends in a fault. Both makers look up the wording
 * for their error, fill a row with buttons and pass the two to a NamedErrorCard. The button
 * handlers copy the callbacks they need, so the ChatScreenActions passed in need not outlive the
 * call.
 */
#include "ui/chat/OutcomeCards.hpp"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>

#include "run-control/snapshot/RunFaultCategory.hpp"
#include "run-control/snapshot/RunFaultTexts.hpp"
#include "ui/chat/ChatButtons.hpp"
#include "ui/chat/ChatTexts.hpp"
#include "ui/design/CVMetrics.hpp"

namespace corvane {

namespace {

QString outcomeQ(const std::string& text) { return QString::fromStdString(text); }

// Converts label and value pairs to Qt strings, keeping their order.
std::vector<std::pair<QString, QString>> outcomeNumbers(const OutcomeCardWording& wording) {
    std::vector<std::pair<QString, QString>> numbers;
    for (const auto& [label, value] : wording.numbers) numbers.emplace_back(outcomeQ(label), outcomeQ(value));
    return numbers;
}

}  // namespace

// Offers the chat's settings as its one button and passes an empty list of numbers, unlike the
// fault card.
NamedErrorCard* makeRunRefusalCard(const RunError& error, const ChatScreenActions& actions, QWidget* parent) {
    const OutcomeCardWording wording = runRefusalCardWording(error);
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* settings = new ChatButton(QStringLiteral("Open this chat's settings"), false, CVColor::accent, row);
    QObject::connect(settings, &QPushButton::clicked, row, [open = actions.openChatSettings] {
        if (open) open();
    });
    layout->addWidget(settings);
    return new NamedErrorCard(outcomeQ(wording.headline), outcomeQ(wording.message), outcomeQ(wording.namedError),
                              wording.tone, {}, row, parent);
}

// `retry` is an optional output: pass null to ignore it. Otherwise it receives the retry button,
// or null when this fault's recovery is a different one or there is none.
NamedErrorCard* makeFaultCard(const RunFault& fault, const ChatScreenActions& actions, QPushButton** retry,
                              QWidget* parent) {
    const OutcomeCardWording wording = faultCardWording(fault);
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(CVSpace::s);
    // Cleared before the recovery is known, so the caller does not keep a button from an earlier
    // card when this one has no retry.
    if (retry != nullptr) *retry = nullptr;
    // The fault's kind is mapped to a message failure and from there to at most one recovery.
    // Without one, the card has only the copy button.
    if (const auto recovery = replyRecovery(messageFailure(fault.kind))) {
        std::function<void()> action;
        switch (*recovery) {
            case ReplyRecovery::retry:
                action = actions.retryTurn;
                break;
            case ReplyRecovery::verifyModelFiles:
                action = actions.verifyModelFiles;
                break;
            case ReplyRecovery::reviewModel:
                action = actions.openModelsSettings;
                break;
            case ReplyRecovery::adjustChatSettings:
                action = actions.openChatSettings;
                break;
        }
        auto* button = new ChatButton(outcomeQ(replyRecoveryTitle(*recovery)), *recovery == ReplyRecovery::retry,
                                      CVColor::accent, row);
        // The action is captured by value because the local variable is gone by the time of the
        // click; an empty action makes the click do nothing.
        QObject::connect(button, &QPushButton::clicked, row, [action] {
            if (action) action();
        });
        if (*recovery == ReplyRecovery::retry && retry != nullptr) *retry = button;
        layout->addWidget(button);
    }
    auto* copy = new ChatButton(QStringLiteral("Copy error"), false, CVColor::accent, row);
    // Captures a copy of the fault, since the reference is only sure to be valid during this call.
    QObject::connect(copy, &QPushButton::clicked, row, [fault] { copyFaultError(fault); });
    layout->addWidget(copy);
    return new NamedErrorCard(outcomeQ(wording.headline), outcomeQ(wording.message), outcomeQ(wording.namedError),
                              wording.tone, outcomeNumbers(wording), row, parent);
}

void copyFaultError(const RunFault& fault) {
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    // The copied text is derived from the fault's kind alone, so the card's headline and numbers
    // are not part of it.
    clipboard->setText(outcomeQ(faultMessage(fault.kind)));
}

}  // namespace corvane
