// The window below the review banner: the settings screen alone while the destination is the
// settings, otherwise the sidebar, a divider, the centre column (the shown chat, or "Chats" with the
// getting-ready content) and, while a chat is shown with a panel chosen, the inspector at the width
// the user last chose, clamped to what the window allows.
#pragma once

#include <QWidget>
#include <optional>

#include "ui/shell/SettingsView.hpp"
#include "ui/shell/ShellServices.hpp"

class QHBoxLayout;

namespace corvane {

class ConversationInspector;
class ConversationInspectorResizeHandle;
class ConversationView;
class SidebarView;

class MacRootView : public QWidget {
public:
    MacRootView(ShellServices services, SettingsView::PageFactory downloadsPage = nullptr, QWidget* parent = nullptr);
    ~MacRootView() override;

    // The width the user chose (kept for the window's life, never stored) and the one shown now.
    double inspectorWidth() const { return inspectorWidth_; }
    double displayedInspectorWidth() const;
    double inspectorMaximumWidth() const;
    // The window's menu actions own their keys: shortcuts of the chat view that repeat one of them
    // are switched off (Qt fires neither of two shortcuts on one key).
    void yieldShortcutsToWindowActions();
    // What the resize handle's binding writes.
    void setInspectorWidth(double value);

    SettingsView* settings() const { return settings_; }
    SidebarView* sidebar() const { return sidebar_; }
    ConversationView* conversation() const { return conversation_; }
    // The "Chats" column, while shown.
    QWidget* chatsColumn() const { return chats_; }
    ConversationInspector* inspector() const { return inspector_; }
    ConversationInspectorResizeHandle* resizeHandle() const { return handle_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void showSettings();
    void showSplit();
    void refreshCentre();
    void refreshInspector();
    void applyInspectorWidth();
    void clear();

    ShellServices services_;
    SettingsView::PageFactory downloadsPage_;
    double inspectorWidth_ = 360;
    QHBoxLayout* row_ = nullptr;
    SettingsView* settings_ = nullptr;
    QWidget* split_ = nullptr;
    SidebarView* sidebar_ = nullptr;
    QHBoxLayout* main_ = nullptr;
    QWidget* centre_ = nullptr;
    ConversationView* conversation_ = nullptr;
    QWidget* chats_ = nullptr;
    std::optional<NewChatReadiness> chatsReadiness_;
    QWidget* inspectorHost_ = nullptr;
    ConversationInspector* inspector_ = nullptr;
    ConversationInspectorResizeHandle* handle_ = nullptr;
    QWidget* boundary_ = nullptr;
    std::optional<Uuid> shownConversation_;
    std::uint64_t observer_ = 0;
    std::optional<std::uint64_t> installedObserver_;
};

}  // namespace corvane
