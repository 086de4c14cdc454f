// The chat screen for one conversation: a header with the panel button, the notices, the transcript,
// the composer area, or the "conversation is gone" state. It reads everything from the chat model
// at each change and keeps only view state: the copy awaiting a full verification, whether the
// transcript follows, and the composer's focus.
#pragma once

#include <QWidget>
#include <optional>
#include <vector>

#include "ui/chat/ChatModel.hpp"
#include "ui/chat/ChatScreenActions.hpp"
#include "ui/chat/ChatTexts.hpp"

class QToolButton;
class QVBoxLayout;

namespace corvane {

class ChatTranscript;
class ChatColumnHeader;
class FullVerificationPrompt;
class MainExecutor;
class ComposerArea;
class EmptyStateView;
class NoticeBanner;

class ConversationView : public QWidget {
public:
    // A confirmed full verification starts on `main` (the window's event loop when none is given).
    ConversationView(ChatModel& model, const Uuid& conversationID, QWidget* parent = nullptr,
                     MainExecutor* main = nullptr);

    void refresh();

    const Uuid& conversationID() const { return conversationID_; }
    const ChatScreenActions& actions() const { return actions_; }
    // The installed copy whose full verification awaits confirmation.
    const std::optional<DiscoveredArtifact>& pendingFullVerification() const;
    // The confirmation dialog of a full verification.
    FullVerificationPrompt* verificationPrompt() const { return verificationPrompt_; }
    // Asks to verify every file of a model's preferred installed copy; without one, opens the
    // Models settings.
    void verifyModelFiles(const ModelID& model);

    ChatColumnHeader* header() const { return header_; }
    QToolButton* panelButton() const { return panelButton_; }
    EmptyStateView* goneState() const { return gone_; }
    QWidget* body() const { return body_; }
    std::vector<NoticeBanner*> noticeBanners() const { return banners_; }
    ChatTranscript* transcript() const { return transcript_; }
    ComposerArea* composer() const { return composer_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refreshOnce();
    // The composer's field takes the keyboard each time the composer comes on screen, unless a
    // visual-review notice is shown.
    void focusComposer();
    void runNoticeAction(ChatNoticeAction action);
    void syncNotices();

    ChatModel& model_;
    Uuid conversationID_;
    ChatScreenActions actions_;
    FullVerificationPrompt* verificationPrompt_ = nullptr;
    std::optional<bool> turnWasRunning_;
    bool refreshing_ = false;
    bool refreshAgain_ = false;

    ChatColumnHeader* header_ = nullptr;
    QToolButton* panelButton_ = nullptr;
    EmptyStateView* gone_ = nullptr;
    QWidget* body_ = nullptr;
    QWidget* notices_ = nullptr;
    QVBoxLayout* noticesLayout_ = nullptr;
    std::vector<ChatNotice> shownNotices_;
    std::vector<NoticeBanner*> banners_;
    ChatTranscript* transcript_ = nullptr;
    ComposerArea* composer_ = nullptr;
};

}  // namespace corvane
