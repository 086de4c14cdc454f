// The bottom region of the chat: the cards that say why the chat's stated budget or saved read-ahead
// depth cannot run (each with its fix), the composer bar wired to the chat's draft, send and stop,
// and a note while a stop is carried out.
#pragma once

#include <QWidget>
#include <optional>
#include <tuple>

#include "ui/chat/ChatModel.hpp"

class QVBoxLayout;

namespace corvane {

class ComposerBar;
class CVText;
class NamedErrorCard;
class RefusalCard;

class ComposerArea : public QWidget {
public:
    ComposerArea(ChatModel& model, const Uuid& conversationID, QWidget* parent = nullptr);

    void refresh(bool reduceMotion);

    ComposerBar* bar() const { return bar_; }
    RefusalCard* budgetCard() const { return budgetCard_; }
    NamedErrorCard* readAheadCard() const { return readAheadCard_; }
    CVText* stoppingNote() const { return stoppingNote_; }

private:
    ChatModel& model_;
    Uuid conversationID_;
    QVBoxLayout* stack_ = nullptr;
    ComposerBar* bar_ = nullptr;
    CVText* stoppingNote_ = nullptr;
    // What the budget card shows: model name, refusal, device ceiling.
    std::optional<std::tuple<std::string, BudgetPlan::Refusal, std::uint64_t>> shownBudget_;
    RefusalCard* budgetCard_ = nullptr;
    std::optional<std::int64_t> shownReadAhead_;
    NamedErrorCard* readAheadCard_ = nullptr;
};

}  // namespace corvane
