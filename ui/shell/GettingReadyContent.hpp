// What the "Chats" column shows while no conversation is selected: the next step towards a first
// chat (wait, retry, grant a folder, verify, pick a model or start), chosen from the readiness of a
// new chat; and the widget that shows it.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "app/orchestration/NewChatReadiness.hpp"

class QAbstractButton;

namespace corvane {

class AppModel;

struct GettingReadyText {
    std::string systemImage;
    std::string title;
    std::string detail;
    std::optional<std::string> actionTitle;
    bool showsProgress = false;
    bool operator==(const GettingReadyText&) const = default;
};

// The texts for a readiness; `displayName` gives a model's catalog name (absent: its id is shown).
GettingReadyText gettingReadyText(const NewChatReadiness& readiness,
                                  const std::function<std::optional<std::string>(const ModelID&)>& displayName);

class GettingReadyContent : public QWidget {
public:
    // The button runs `action` and is shown only with both an action title and an action.
    GettingReadyContent(const GettingReadyText& text, std::function<void()> action, QWidget* parent = nullptr);
    QAbstractButton* actionButton() const { return button_; }
    QWidget* detail() const { return detail_; }

    // The content for the state's current readiness, its action calling the state.
    static GettingReadyContent* make(AppModel& model, QWidget* parent = nullptr);

    // The detail wraps within this width, or within the content's own width when that is narrower.
    static constexpr int detailWidth = 440;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QAbstractButton* button_ = nullptr;
    QWidget* detail_ = nullptr;
};

}  // namespace corvane
