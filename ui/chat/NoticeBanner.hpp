// A full-width notice above the transcript: one sentence (up to three lines) and one button, on a
// wash of its tint with a tinted line along the bottom edge.
#pragma once

#include <QWidget>
#include <functional>

#include "ui/chat/ChatTexts.hpp"
#include "ui/design/CVColor.hpp"

class QPushButton;

namespace corvane {

class CVText;

CVDynamicColor noticeTintColor(ChatNoticeTint tint);

class NoticeBanner : public QWidget {
public:
    NoticeBanner(const ChatNotice& notice, std::function<void()> action, QWidget* parent = nullptr);
    const ChatNotice& notice() const { return notice_; }
    QPushButton* button() const { return button_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ChatNotice notice_;
    QPushButton* button_ = nullptr;
};

}  // namespace corvane
