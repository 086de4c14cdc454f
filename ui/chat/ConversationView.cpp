/*
 * Shows one conversation and keeps it in step with the chat model. Each change the model announces
 * calls refresh(), which runs refreshOnce() until no further change has come in meanwhile. That
 * pass looks the conversation up anew, switches between the body and the "gone" state, and hands
 * the conversation on to the notices, transcript and composer. What the user triggers goes the
 * other way, through actions_ or straight to the model, and comes back as another change.
 */
#include "ui/chat/ConversationView.hpp"

#include <QHBoxLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/chat/ChatColumnHeader.hpp"
#include "ui/chat/ChatSymbol.hpp"
#include "ui/chat/ChatTranscript.hpp"
#include "ui/chat/ComposerArea.hpp"
#include "ui/chat/ComposerBar.hpp"
#include "ui/chat/EventLoopMainExecutor.hpp"
#include "ui/chat/FullVerificationPrompt.hpp"
#include "ui/chat/NoticeBanner.hpp"
#include "ui/design/AccessibilitySettings.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVBackgrounds.hpp"
#include "ui/kit/EmptyStateView.hpp"
#include "ui/page/PageStatus.hpp"

namespace corvane {

// The order matters: actions_ is filled before the transcript receives it, and the model is
// connected only after all widgets exist, because refresh() uses them without null tests.
ConversationView::ConversationView(ChatModel& model, const Uuid& conversationID, QWidget* parent, MainExecutor* main)
    : QWidget(parent),
      model_(model),
      conversationID_(conversationID),
      verificationPrompt_(new FullVerificationPrompt(
          model, main != nullptr ? *main : static_cast<MainExecutor&>(EventLoopMainExecutor::shared()), this)) {
    canvasBackground(this);
    actions_.openChatSettings = [this] { model_.setConversationPanel(ChatModel::ConversationPanel::chatSettings); };
    actions_.openModelsSettings = [this] { model_.openSettings(ChatModel::SettingsSection::models); };
    actions_.openStorageSettings = [this] { model_.openSettings(ChatModel::SettingsSection::storage); };
    actions_.retryTurn = [this] { model_.retryTurn(conversationID_); };
    // The conversation is looked up when the action runs, so the files checked are those of the
    // model the chat uses then. If the chat is gone, nothing happens.
    actions_.verifyModelFiles = [this] {
        if (const Conversation* conversation = model_.conversation(conversationID_)) {
            verifyModelFiles(conversation->settings.model);
        }
    };

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    header_ = new ChatColumnHeader(this);
    panelButton_ = new QToolButton();
    panelButton_->setAutoRaise(true);
    panelButton_->setFixedSize(28, 28);
    auto* symbolRow = new QHBoxLayout(panelButton_);
    symbolRow->setContentsMargins(0, 0, 0, 0);
    symbolRow->addWidget(new ChatSymbol("slider.horizontal.3", 18, CVColor::inkSecondary, panelButton_), 0,
                         Qt::AlignCenter);
    panelButton_->setToolTip(QStringLiteral("Show chat controls and instruments (\u2325\u2318I)"));
    CVAccessibility::setLabel(panelButton_, QStringLiteral("show chat controls and instruments"));
    connect(panelButton_, &QToolButton::clicked, this, [this] { actions_.openChatSettings(); });
    header_->setTrailing(panelButton_);
    column->addWidget(header_);
    column->addWidget(new CVHairline(this));

    // The "gone" state and the body share the column; refreshOnce() shows one and hides the other.
    gone_ = new EmptyStateView(std::nullopt, QStringLiteral("This conversation is gone."),
                               QStringLiteral("It was deleted, or its document could not be read."), std::nullopt,
                               nullptr, this);
    column->addWidget(gone_, 1);

    body_ = new QWidget(this);
    auto* bodyColumn = new QVBoxLayout(body_);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(0);
    notices_ = new QWidget(body_);
    noticesLayout_ = new QVBoxLayout(notices_);
    noticesLayout_->setContentsMargins(0, 0, 0, 0);
    noticesLayout_->setSpacing(0);
    // Hidden from the start because syncNotices() returns early while the list equals the initial
    // empty one, and so would not hide it for a chat without notices.
    notices_->hide();
    bodyColumn->addWidget(notices_);
    transcript_ = new ChatTranscript(model_, conversationID_, actions_, body_);
    bodyColumn->addWidget(transcript_, 1);
    bodyColumn->addWidget(new CVHairline(body_));
    composer_ = new ComposerArea(model_, conversationID_, body_);
    bodyColumn->addWidget(composer_);
    column->addWidget(body_, 1);

    connect(&model_, &ChatModel::changed, this, [this] { refresh(); });
    refresh();
}

// A nested call only leaves a mark, so passes never overlap. When a pass opens the instruments,
// the announced change lands here and asks for a second pass; that one finds turnWasRunning_
// already true, does not open them again, and the loop can end.
void ConversationView::refresh() {
    // An action taken while refreshing may change the model again: refresh once more after.
    if (refreshing_) {
        refreshAgain_ = true;
        return;
    }
    refreshing_ = true;
    do {
        // Cleared before the pass, not after, so that a change arriving during the pass is not
        // lost.
        refreshAgain_ = false;
        refreshOnce();
    } while (refreshAgain_);
    refreshing_ = false;
}

void ConversationView::refreshOnce() {
    const Conversation* conversation = model_.conversation(conversationID_);
    header_->setTitle(conversation != nullptr ? QString::fromStdString(conversation->title) : QStringLiteral("Chat"));
    panelButton_->setVisible(!model_.conversationPanel().has_value());

    // A turn that starts in a cockpit chat opens the instruments; its first value and its end do not.
    // The change is recorded before the panel is set: setting it announces a change, which refreshes
    // this screen again from inside the call.
    const bool running = model_.isTurnRunning(conversationID_);
    // No earlier value followed by true is not a start, so opening a chat in mid-turn leaves the
    // panel alone; false followed by true is one.
    const bool started = turnWasRunning_ && !*turnWasRunning_ && running;
    turnWasRunning_ = running;
    if (started && conversation != nullptr && conversation->settings.telemetryDensity == TelemetryDensity::cockpit) {
        model_.setConversationPanel(ChatModel::ConversationPanel::instruments);
        // Setting the panel can change the model, so the pointer taken above is fetched again, and
        // the button's visibility is worked out again for the panel now open.
        conversation = model_.conversation(conversationID_);
        panelButton_->setVisible(!model_.conversationPanel().has_value());
    }

    gone_->setVisible(conversation == nullptr);
    // Read before setVisible() below, which would erase the difference between a body that appears
    // and one that was there already.
    const bool bodyAppears = conversation != nullptr && body_->isHidden();
    body_->setVisible(conversation != nullptr);
    if (conversation == nullptr) return;
    // While the screen itself is not shown, as during construction, the focus is left to
    // showEvent().
    if (bodyAppears && isVisible()) focusComposer();

    const bool reduceMotion = AccessibilitySettings::shared()->reduceMotion();
    syncNotices();
    transcript_->refresh(*conversation, reduceMotion);
    composer_->refresh(reduceMotion);
}

// An unchanged list keeps its banners, so the frequent refreshes do not recreate them. Otherwise
// all are replaced, in the order of the notices.
void ConversationView::syncNotices() {
    const auto notices = chatNotices(model_, conversationID_);
    if (notices == shownNotices_) return;
    shownNotices_ = notices;
    for (auto* banner : banners_) delete banner;
    banners_.clear();
    for (const auto& notice : notices) {
        auto* banner = new NoticeBanner(
            notice, [this, action = notice.action] { runNoticeAction(action); }, notices_);
        noticesLayout_->addWidget(banner);
        banners_.push_back(banner);
    }
    notices_->setVisible(!banners_.empty());
}

// Actions that open settings go through actions_, like those of the rest of the screen. Stopping
// and opening the running chat pass no conversation id, so the model decides which chat they
// concern.
void ConversationView::runNoticeAction(ChatNoticeAction action) {
    switch (action) {
        case ChatNoticeAction::viewModels:
        case ChatNoticeAction::manageModels:
            actions_.openModelsSettings();
            return;
        case ChatNoticeAction::openRunningChat:
            model_.openRunningConversation();
            return;
        case ChatNoticeAction::newChat:
            // The new chat starts with this chat's model; without the conversation there is no
            // model to take, and nothing starts.
            if (const Conversation* conversation = model_.conversation(conversationID_)) {
                model_.startNewChat(conversation->settings.model);
            }
            return;
        case ChatNoticeAction::storage:
            actions_.openStorageSettings();
            return;
        case ChatNoticeAction::chatSettings:
            actions_.openChatSettings();
            return;
        case ChatNoticeAction::stop:
            model_.stop();
            return;
    }
}

void ConversationView::verifyModelFiles(const ModelID& model) {
    const auto copy = model_.preferredArtifact(model);
    if (!copy) {
        actions_.openModelsSettings();
        return;
    }
    verificationPrompt_->present(*copy);
}

// The prompt keeps the pending copy; this view holds no second one that could differ from it.
const std::optional<DiscoveredArtifact>& ConversationView::pendingFullVerification() const {
    return verificationPrompt_->pending();
}

void ConversationView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    focusComposer();
}

// The body is hidden while the conversation is gone, and its field is then left without focus.
void ConversationView::focusComposer() {
    if (!model_.visualReviewNotice() && !body_->isHidden()) composer_->bar()->field()->setFocus(Qt::OtherFocusReason);
}

}  // namespace corvane
