// The scrolling middle of the chat screen: one block per stored message (kept by message id, never
// rebuilt by appends or tokens), the reply under way, and the card of a refused or halted last turn.
// A chat opens on its end; while following, a new message, card or token scrolls to the end, and
// the end stays shown while the new rows settle and when the view is made shorter, until the user
// moves the view.
#pragma once

#include <QScrollArea>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/chat/ChatModel.hpp"
#include "ui/chat/ChatScreenActions.hpp"
#include "ui/chat/TranscriptFollower.hpp"

class QPushButton;
class QVBoxLayout;
class QVariantAnimation;

namespace corvane {

class MessageBlockView;
class NamedErrorCard;
class PendingTurnView;
class TranscriptRowsLayout;

class ChatTranscript : public QScrollArea {
public:
    static constexpr int columnMaximumWidth = 920;
    static constexpr int rowSpacing = 24;
    static constexpr double scrollSeconds = 0.18;

    ChatTranscript(ChatModel& model, const Uuid& conversationID, ChatScreenActions actions, QWidget* parent = nullptr);

    // Brings the rows up to date with the conversation and the run.
    void refresh(const Conversation& conversation, bool reduceMotion);

    const TranscriptFollower& follower() const { return follower_; }
    // Message blocks made so far (a block is made once per message id).
    int blocksMade() const { return blocksMade_; }
    MessageBlockView* block(const Uuid& messageID) const;
    std::vector<MessageBlockView*> blocks() const { return order_; }
    // The reply under way; null when hidden.
    PendingTurnView* pendingTurn() const;
    NamedErrorCard* refusalCard() const { return refusalCard_; }
    NamedErrorCard* faultCard() const { return faultCard_; }
    QPushButton* faultRetryButton() const { return faultRetry_; }
    QWidget* column() const { return column_; }

private:
    void syncBlocks(const Conversation& conversation);
    // Returns whether a refusal or fault card was newly shown.
    bool syncCards(const Conversation& conversation, const RunSnapshot& snapshot);
    void scrollToEnd(bool reduceMotion);
    // The last row shown: a card, the reply under way or the newest message; null when none.
    QWidget* lowestRow() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    ChatModel& model_;
    Uuid conversationID_;
    ChatScreenActions actions_;
    TranscriptFollower follower_;

    QWidget* column_ = nullptr;
    QWidget* messages_ = nullptr;
    TranscriptRowsLayout* messagesLayout_ = nullptr;
    std::map<Uuid, MessageBlockView*> blocksByID_;
    std::vector<MessageBlockView*> order_;
    std::string shownModelName_;
    int blocksMade_ = 0;
    PendingTurnView* pending_ = nullptr;

    std::optional<RunError> shownRefusal_;
    NamedErrorCard* refusalCard_ = nullptr;
    std::optional<RunFault> shownFault_;
    NamedErrorCard* faultCard_ = nullptr;
    QPushButton* faultRetry_ = nullptr;

    bool seen_ = false;
    // Whether the view keeps the transcript's end: set on opening and by each scroll that follows
    // new content, cleared when the user moves the view.
    bool keepEnd_ = false;
    std::size_t messageCount_ = 0;
    std::size_t tokenCount_ = 0;
    QVariantAnimation* scroll_ = nullptr;
};

}  // namespace corvane
