/*
 * Ties the composer to the chat model and keeps up to two cards above it. The constructor builds
 * the bar and the note once, with callbacks that store edits, send and stop through the model.
 * Each refresh then reads the model again and pushes the result into the widgets. A card is
 * replaced only when the values it shows differ from those remembered at the last refresh, so
 * repeated refreshes leave an unchanged card in place.
 */
#include "ui/chat/ComposerArea.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "platform/text/Graphemes.hpp"
#include "ui/cards/NamedErrorCard.hpp"
#include "ui/cards/RefusalCard.hpp"
#include "ui/chat/ChatButtons.hpp"
#include "ui/chat/ChatTexts.hpp"
#include "ui/chat/ComposerBar.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

ComposerArea::ComposerArea(ChatModel& model, const Uuid& conversationID, QWidget* parent)
    : QWidget(parent), model_(model), conversationID_(conversationID) {
    stack_ = new QVBoxLayout(this);
    stack_->setContentsMargins(CVSpace::l, CVSpace::l, CVSpace::l, CVSpace::l);
    stack_->setSpacing(CVSpace::s);
    // The prompt is read from the model's draft and not from the field; the two agree because each
    // user edit is stored by the callback set below.
    bar_ = new ComposerBar([this] { model_.sendPrompt(model_.draft(conversationID_), conversationID_); },
                           [this] { model_.stop(); }, this);
    bar_->setOnTextEdited([this](const QString& text) { model_.setDraft(text.toStdString(), conversationID_); });
    stack_->addWidget(bar_);
    stoppingNote_ = (new CVText(QStringLiteral("Finishing the current layer before releasing model memory."),
                                CVType::figureSmall(), CVColor::inkSecondary, this))
                        ->wrapping();
    CVAccessibility::setLabel(
        stoppingNote_, QStringLiteral("Stopping safely after the current model layer, then releasing model memory"));
    stoppingNote_->hide();
    stack_->addWidget(stoppingNote_);
}

void ComposerArea::refresh(bool reduceMotion) {
    const auto plan = model_.budgetPlan(conversationID_);

    // The budget's refusal is about what would be sent: with nothing in the composer and nothing
    // refused, nothing was sent and no card is shown.
    const bool somethingToSend = !trimmedUnicodeWhiteSpace(model_.draft(conversationID_)).empty() ||
                                 model_.runPreparationBudgetTarget(conversationID_).has_value();
    // Stays empty when there is no plan, nothing to send or no refusal, which removes a card shown
    // earlier.
    std::optional<std::tuple<std::string, BudgetPlan::Refusal, std::uint64_t>> budget;
    if (plan && somethingToSend) {
        if (const auto refusal = composerBudgetRefusal(model_, conversationID_, plan))
            budget = std::tuple{plan->modelName, *refusal, plan->deviceCeilingBytes};
    }
    // Two empty values compare equal, so the usual case does no work. The pointer is cleared along
    // with the card because the accessor and the choice of position for the read-ahead card both
    // read it.
    if (budget != shownBudget_) {
        delete budgetCard_;
        budgetCard_ = nullptr;
        shownBudget_ = budget;
        if (budget) {
            budgetCard_ = new RefusalCard(
                std::get<0>(*budget), std::get<1>(*budget), std::get<2>(*budget),
                [this](std::uint64_t bytes) { model_.updateConversationSettings(bytes, conversationID_); },
                reduceMotion, this);
            // Position 0 puts this card on top, even when a read-ahead card is already shown.
            stack_->insertWidget(0, budgetCard_);
        }
    }

    std::optional<std::int64_t> readAhead;
    // Only the requested depth is compared: going from 4 to 8 builds a new card, while a repeated
    // 4 keeps the old one.
    if (plan && plan->readAheadRefusal) readAhead = plan->readAheadRefusal->requestedDepth;
    if (readAhead != shownReadAhead_) {
        delete readAheadCard_;
        readAheadCard_ = nullptr;
        shownReadAhead_ = readAhead;
        if (readAhead) {
            const OutcomeCardWording wording = readAheadCardWording(*readAhead);
            auto* row = new QWidget();
            auto* buttons = new QHBoxLayout(row);
            buttons->setContentsMargins(0, 0, 0, 0);
            buttons->setSpacing(CVSpace::s);
            auto* automatic = new ChatButton(QStringLiteral("Use Auto"), true, CVColor::accent, row);
            auto* off = new ChatButton(QStringLiteral("Turn Off"), false, CVColor::accent, row);
            connect(automatic, &QPushButton::clicked, this,
                    [this] { model_.setDeterministicReadAhead(conversationID_, true); });
            connect(off, &QPushButton::clicked, this,
                    [this] { model_.setDeterministicReadAhead(conversationID_, false); });
            buttons->addWidget(automatic);
            buttons->addWidget(off);
            readAheadCard_ =
                new NamedErrorCard(QString::fromStdString(wording.headline), QString::fromStdString(wording.message),
                                   QString::fromStdString(wording.namedError), wording.tone, {}, row, this);
            // Below the budget card at position 1 if there is one, otherwise first; either way
            // above the bar.
            stack_->insertWidget(budgetCard_ != nullptr ? 1 : 0, readAheadCard_);
        }
    }

    const std::string draft = model_.draft(conversationID_);
    // Setting the text does not write the draft back, since the bar suppresses its edit callback
    // meanwhile.
    bar_->setText(QString::fromStdString(draft));
    // The first two flags concern this chat's turn, but isRunLive takes no chat, so disabling the
    // field is decided apart from which button is shown.
    bar_->setFlags(model_.isTurnRunning(conversationID_), model_.isStopping(conversationID_),
                   composerCanSend(draft, model_.canStartTurn(conversationID_), model_.canSend(conversationID_)),
                   model_.isRunLive());
    stoppingNote_->setVisible(model_.isStopping(conversationID_));
}

}  // namespace corvane
