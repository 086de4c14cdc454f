#include "ui/chat/ChatTranscript.hpp"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "ui/cards/NamedErrorCard.hpp"
#include "ui/chat/ChatTexts.hpp"
#include "ui/chat/MessageBlockView.hpp"
#include "ui/chat/OutcomeCards.hpp"
#include "ui/chat/PendingTurnView.hpp"
#include "ui/chat/TranscriptRowsLayout.hpp"
#include "ui/design/CVAnimation.hpp"

namespace corvane {

namespace {

// The one recovery a stored failed reply offers, bound to the screen's action.
MessageBlockActions transcriptBlockActions(const Message& message, const ChatScreenActions& actions) {
    MessageBlockActions out;
    const auto recovery = replyRecovery(message.failure);
    if (!recovery) return out;
    switch (*recovery) {
        case ReplyRecovery::retry:
            out.onRetry = actions.retryTurn;
            break;
        case ReplyRecovery::verifyModelFiles:
            out.onVerifyModelFiles = actions.verifyModelFiles;
            break;
        case ReplyRecovery::reviewModel:
            out.onReviewModel = actions.openModelsSettings;
            break;
        case ReplyRecovery::adjustChatSettings:
            out.onAdjustChatSettings = actions.openChatSettings;
            break;
    }
    return out;
}

// Ends a drag on the transcript's viewport: the user has put the view where it now is.
class TranscriptDragWatcher : public QObject {
public:
    TranscriptDragWatcher(QObject* parent, std::function<void()> ended) : QObject(parent), ended_(std::move(ended)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease) ended_();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> ended_;
};

}  // namespace

ChatTranscript::ChatTranscript(ChatModel& model, const Uuid& conversationID, ChatScreenActions actions, QWidget* parent)
    : QScrollArea(parent), model_(model), conversationID_(conversationID), actions_(std::move(actions)) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);

    auto* container = new QWidget();
    container->setAutoFillBackground(false);
    auto* centring = new QHBoxLayout(container);
    centring->setContentsMargins(0, 0, 0, 0);
    column_ = new QWidget(container);
    column_->setMaximumWidth(columnMaximumWidth);
    centring->addStretch(0);
    centring->addWidget(column_, 1);
    centring->addStretch(0);

    auto* rows = new QVBoxLayout(column_);
    rows->setContentsMargins(rowSpacing, rowSpacing, rowSpacing, rowSpacing);
    rows->setSpacing(rowSpacing);
    messages_ = new QWidget(column_);
    messagesLayout_ = new TranscriptRowsLayout(messages_);
    messagesLayout_->setContentsMargins(0, 0, 0, 0);
    messagesLayout_->setSpacing(rowSpacing);
    messages_->hide();
    rows->addWidget(messages_);
    pending_ = new PendingTurnView(column_);
    pending_->setObjectName(QStringLiteral("pending-turn"));
    pending_->hide();
    rows->addWidget(pending_);
    rows->addStretch(1);
    setWidget(container);

    QScrollBar* bar = verticalScrollBar();
    connect(bar, &QScrollBar::actionTriggered, this, [this, bar](int) {
        keepEnd_ = false;
        follower_.userMoved(bar->sliderPosition(), bar->maximum());
        if (!follower_.following() && scroll_ != nullptr) scroll_->stop();
    });
    connect(bar, &QScrollBar::valueChanged, this,
            [this, bar](int value) { follower_.positionChanged(value, bar->maximum()); });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        // The end shown stays shown while what was added settles at its width (a running scroll
        // reads the new end by itself).
        if (keepEnd_ && follower_.following() &&
            (scroll_ == nullptr || scroll_->state() != QAbstractAnimation::Running))
            bar->setValue(maximum);
        follower_.positionChanged(bar->value(), maximum);
    });
    viewport()->installEventFilter(new TranscriptDragWatcher(this, [this, bar] {
        keepEnd_ = false;
        follower_.userMoved(bar->value(), bar->maximum());
    }));
}

MessageBlockView* ChatTranscript::block(const Uuid& messageID) const {
    const auto found = blocksByID_.find(messageID);
    return found == blocksByID_.end() ? nullptr : found->second;
}

PendingTurnView* ChatTranscript::pendingTurn() const { return pending_->isHidden() ? nullptr : pending_; }

void ChatTranscript::refresh(const Conversation& conversation, bool reduceMotion) {
    syncBlocks(conversation);

    const RunSnapshot snapshot = model_.runSnapshot(conversationID_);
    const bool running = model_.isTurnRunning(conversationID_);
    const bool endsWithUser = conversation.endsWithUserMessage();
    const bool showsPending = running || (!snapshot.tokens.empty() && endsWithUser);
    if (showsPending) {
        pending_->setSnapshot(snapshot, running, reduceMotion);
        pending_->show();
    } else {
        pending_->hide();
    }
    const bool cardShown = syncCards(conversation, snapshot);

    const std::size_t messageCount = conversation.messages.size();
    const std::size_t tokenCount = snapshot.tokens.size();
    if (!seen_) {
        // A chat opens at its top: nothing scrolls on appearance, only when messages or tokens come.
        keepEnd_ = false;
    } else if (follower_.following()) {
        const bool added = messageCount != messageCount_ || cardShown || (tokenCount != tokenCount_ && showsPending);
        if (added && lowestRow() != nullptr) {
            keepEnd_ = true;
            scrollToEnd(reduceMotion);
        }
    }
    seen_ = true;
    messageCount_ = messageCount;
    tokenCount_ = tokenCount;
}

QWidget* ChatTranscript::lowestRow() const {
    if (faultCard_ != nullptr) return faultCard_;
    if (refusalCard_ != nullptr) return refusalCard_;
    if (!pending_->isHidden()) return pending_;
    return order_.empty() ? nullptr : order_.back();
}

void ChatTranscript::resizeEvent(QResizeEvent* event) {
    // A view made shorter (a card beside the composer, a notice above, a smaller window) keeps the
    // end it showed.
    QScrollArea::resizeEvent(event);
    if (seen_ && keepEnd_ && follower_.following()) {
        // Inside a layout pass: the range is the one just set, and no other layout is forced here.
        if (scroll_ != nullptr) scroll_->stop();
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    }
}

void ChatTranscript::syncBlocks(const Conversation& conversation) {
    const std::string modelName = chatModelName(model_, conversation.settings.model);
    // A token leaves the stored messages as they were: one comparison with the blocks' own copies,
    // and no block is touched.
    const auto shownAsIs = [](const Message& message, const MessageBlockView* view) {
        return view->message() == message;
    };
    if (modelName == shownModelName_ && std::equal(conversation.messages.begin(), conversation.messages.end(),
                                                   order_.begin(), order_.end(), shownAsIs)) {
        return;
    }
    shownModelName_ = modelName;
    std::vector<MessageBlockView*> order;
    order.reserve(conversation.messages.size());
    for (const auto& message : conversation.messages) {
        MessageBlockActions actions = transcriptBlockActions(message, actions_);
        auto found = blocksByID_.find(message.id);
        if (found == blocksByID_.end()) {
            auto* view = new MessageBlockView(message, modelName, std::move(actions), messages_);
            ++blocksMade_;
            found = blocksByID_.emplace(message.id, view).first;
        } else {
            found->second->setMessage(message, modelName, std::move(actions));
        }
        order.push_back(found->second);
    }
    // Blocks of messages no longer in the conversation go.
    const std::unordered_set<MessageBlockView*> kept(order.begin(), order.end());
    for (auto it = blocksByID_.begin(); it != blocksByID_.end();) {
        if (kept.contains(it->second)) {
            ++it;
            continue;
        }
        delete it->second;
        it = blocksByID_.erase(it);
    }
    if (order != order_) {
        // Appending keeps the earlier blocks in place; any other change lays them out anew.
        const bool appended = order.size() >= order_.size() && std::equal(order_.begin(), order_.end(), order.begin());
        if (!appended) {
            while (QLayoutItem* item = messagesLayout_->takeAt(0)) delete item;
            for (auto* view : order) messagesLayout_->addWidget(view);
        } else {
            for (std::size_t i = order_.size(); i < order.size(); ++i) messagesLayout_->addWidget(order[i]);
        }
        order_ = std::move(order);
    }
    messages_->setVisible(!order_.empty());
    // A block added to a shown transcript is shown by its layout only on a later pass of the event
    // loop, and until then it takes no place: shown now, so that the scroll that follows a new
    // message measures the block where it will be.
    for (auto* view : order_)
        if (!view->testAttribute(Qt::WA_WState_ExplicitShowHide)) view->show();
}

bool ChatTranscript::syncCards(const Conversation& conversation, const RunSnapshot& snapshot) {
    bool shown = false;
    auto* rows = static_cast<QVBoxLayout*>(column_->layout());
    const bool endsWithUser = conversation.endsWithUserMessage();

    std::optional<RunError> refusal;
    if (const auto* refused = snapshot.state.as<RunSnapshot::State::Refused>(); refused != nullptr && endsWithUser) {
        refusal = refused->error;
    }
    if (refusal != shownRefusal_) {
        delete refusalCard_;
        refusalCard_ = nullptr;
        shownRefusal_ = refusal;
        if (refusal) {
            refusalCard_ = makeRunRefusalCard(*refusal, actions_, column_);
            rows->insertWidget(rows->indexOf(pending_) + 1, refusalCard_);
            shown = true;
        }
    }

    std::optional<RunFault> fault;
    if (snapshot.fault && endsWithUser) fault = snapshot.fault;
    if (fault != shownFault_) {
        delete faultCard_;
        faultCard_ = nullptr;
        faultRetry_ = nullptr;
        shownFault_ = fault;
        if (fault) {
            faultCard_ = makeFaultCard(*fault, actions_, &faultRetry_, column_);
            const int after = refusalCard_ != nullptr ? rows->indexOf(refusalCard_) : rows->indexOf(pending_);
            rows->insertWidget(after + 1, faultCard_);
            shown = true;
        }
    }
    if (faultRetry_ != nullptr) faultRetry_->setEnabled(model_.canSend(conversationID_));
    return shown;
}

void ChatTranscript::scrollToEnd(bool reduceMotion) {
    // Lay out what changed now, so the scroll range is current: each level of nested layouts asks
    // its parent in a further request.
    for (int level = 0; level < 10; ++level) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QScrollBar* bar = verticalScrollBar();
    if (scroll_ != nullptr) scroll_->stop();
    if (reduceMotion || !CVAnimation::allowed() || bar->maximum() == bar->value()) {
        bar->setValue(bar->maximum());
        return;
    }
    if (scroll_ == nullptr) {
        scroll_ = CVAnimation::make(this, scrollSeconds, CVAnimation::easeOut());
    }
    scroll_->disconnect(this);
    const int from = bar->value();
    // The end is read at every step, so rows still settling at their widths are followed too.
    connect(scroll_, &QVariantAnimation::valueChanged, this, [bar, from](const QVariant& value) {
        bar->setValue(from + static_cast<int>(std::lround((bar->maximum() - from) * value.toDouble())));
    });
    scroll_->start();
}

}  // namespace corvane
