// The window's right-hand column while a chat is shown with a panel chosen: a header whose one
// button hides the column, the "Chat settings" / "Instruments" switch stored in the state, and the
// chosen panel for the shown chat.
#pragma once

#include <QWidget>
#include <memory>

#include "app/state/AppModel.hpp"

class QAbstractButton;
class QButtonGroup;
class QVBoxLayout;

namespace corvane {

class ChatModel;
class ShareService;

class ConversationInspector : public QWidget {
public:
    ConversationInspector(std::shared_ptr<AppModel> model, ChatModel& chat, std::shared_ptr<ShareService> share,
                          Uuid conversationID, QWidget* parent = nullptr);
    ~ConversationInspector() override;

    // The panel shown for the state's choice (none reads as the chat settings).
    static AppModel::ConversationPanel shownPanel(const std::optional<AppModel::ConversationPanel>& chosen);

    QAbstractButton* hideButton() const { return hide_; }
    QAbstractButton* segment(AppModel::ConversationPanel panel) const;
    QWidget* panel() const { return panel_; }
    AppModel::ConversationPanel panelKind() const { return panelKind_; }
    const Uuid& conversationID() const { return conversationID_; }

private:
    void refresh();

    std::shared_ptr<AppModel> model_;
    ChatModel& chat_;
    std::shared_ptr<ShareService> share_;
    Uuid conversationID_;
    QAbstractButton* hide_ = nullptr;
    QAbstractButton* settingsSegment_ = nullptr;
    QAbstractButton* instrumentsSegment_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QWidget* panel_ = nullptr;
    AppModel::ConversationPanel panelKind_ = AppModel::ConversationPanel::chatSettings;
    std::uint64_t observer_ = 0;
};

}  // namespace corvane
