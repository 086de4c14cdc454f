// The window's left column: the product header, the "Chats" heading with the New chat button, the
// conversation list bound to the state's destination (with Rename… and Delete… on each row), and the
// settings entry at its foot.
#pragma once

#include <QWidget>
#include <memory>
#include <optional>

#include "app/state/AppModel.hpp"
#include "ui/chat/ConversationDeletionRequest.hpp"
#include "ui/chat/ConversationRow.hpp"

class QAbstractButton;
class QListView;
class QMessageBox;

namespace corvane {

class ChatModel;
class CVText;
class RenameConversationSheet;

class SidebarView : public QWidget {
public:
    // `chat` serves the rename sheet; both must outlive the sidebar.
    SidebarView(std::shared_ptr<AppModel> model, ChatModel& chat, QWidget* parent = nullptr,
                ConversationRowClock clock = systemConversationRowClock());
    ~SidebarView() override;

    static constexpr int width = 260;

    // The model a row names: the catalog's display name, else the raw model id.
    static std::string modelName(const AppModel& model, const Conversation& conversation);
    // "One chat file could not be opened." or "<n> chat files could not be opened.": the line under
    // the list while chats failed to load (their reasons are on the General settings page).
    static std::string unopenedChatsText(std::size_t failures);
    // A deletion request for the conversation as it is now.
    static ConversationDeletionRequest deletionRequest(const AppModel& model, const Conversation& conversation);

    // The list's selection written by the user: an id shows that chat; none leaves the destination.
    void select(const std::optional<Uuid>& id);
    void newChat();
    void requestRename(const Uuid& id);
    void requestDeletion(const Uuid& id);
    // The confirmation's buttons and any other way of closing it.
    void confirmDeletion();
    void cancelDeletion();
    void refresh();

    QListView* list() const { return list_; }
    ConversationListModel* rows() const { return rows_; }
    QAbstractButton* newChatButton() const { return newChat_; }
    QAbstractButton* settingsButton() const { return settings_; }
    CVText* emptyText() const { return empty_; }
    // The line and link about chats that did not load; hidden when every chat loaded.
    QWidget* unopenedChats() const { return unopened_; }
    CVText* unopenedChatsLabel() const { return unopenedText_; }
    QAbstractButton* unopenedChatsLink() const { return unopenedLink_; }
    const std::optional<ConversationDeletionRequest>& pendingDeletion() const { return pendingDeletion_; }
    QMessageBox* deletionDialog() const { return dialog_; }
    const std::optional<Uuid>& renaming() const { return renaming_; }
    RenameConversationSheet* renameSheet() const { return sheet_; }

private:
    void showContextMenu(const QPoint& position);

    std::shared_ptr<AppModel> model_;
    ChatModel& chat_;
    ConversationListModel* rows_ = nullptr;
    QListView* list_ = nullptr;
    CVText* empty_ = nullptr;
    QWidget* unopened_ = nullptr;
    CVText* unopenedText_ = nullptr;
    QAbstractButton* unopenedLink_ = nullptr;
    QAbstractButton* newChat_ = nullptr;
    QAbstractButton* settings_ = nullptr;
    std::optional<Uuid> renaming_;
    RenameConversationSheet* sheet_ = nullptr;
    std::optional<ConversationDeletionRequest> pendingDeletion_;
    QMessageBox* dialog_ = nullptr;
    std::uint64_t observer_ = 0;
    std::uint64_t defaultsObserver_ = 0;
    std::optional<std::uint64_t> installedObserver_;
};

}  // namespace corvane
