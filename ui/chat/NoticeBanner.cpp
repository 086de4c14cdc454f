/*
 * Lays out a notice as a wrapped message beside one button and paints the tinted background
 * itself. The constructor fixes the text and the action, while the stored notice supplies the tint
 * each time the banner is painted.
 */
#include "ui/chat/NoticeBanner.hpp"

#include <QHBoxLayout>
#include <QPainter>

#include "ui/chat/ChatButtons.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

namespace {

// A wrapped message of at most three lines.
class NoticeMessage : public CVText {
public:
    NoticeMessage(const QString& text, QWidget* parent) : CVText(text, CVType::footnote(), CVColor::ink, parent) {
        wrapping();
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    }
    // Caps the height the layout asks for. With a line spacing of 16, a text needing five lines
    // gets 48 instead of 80, while one of two lines keeps its 32.
    int heightForWidth(int width) const override {
        return std::min(CVText::heightForWidth(width), fontMetrics().lineSpacing() * 3);
    }
};

}  // namespace

CVDynamicColor noticeTintColor(ChatNoticeTint tint) {
    switch (tint) {
        case ChatNoticeTint::inkTertiary:
            return CVColor::inkTertiary;
        case ChatNoticeTint::warning:
            return CVColor::warning;
        case ChatNoticeTint::danger:
            return CVColor::danger;
    }
    // Reached only by a value outside the three enumerators; it keeps a return on that path.
    return CVColor::danger;
}

NoticeBanner::NoticeBanner(const ChatNotice& notice, std::function<void()> action, QWidget* parent)
    : QWidget(parent), notice_(notice) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(CVSpace::l, CVSpace::s, CVSpace::l, CVSpace::s);
    row->setSpacing(CVSpace::m);
    row->addWidget(new NoticeMessage(QString::fromStdString(notice.message), this), 1);
    button_ = new ChatButton(QString::fromStdString(notice.actionTitle), false, CVColor::accent, this);
    button_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(button_, &QPushButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
    row->addWidget(button_, 0, Qt::AlignVCenter);
    CVAccessibility::setLabel(this, QString::fromStdString(notice.message));
}

void NoticeBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The colour is resolved against this widget at each paint, not stored as a fixed value.
    const CVDynamicColor tint = noticeTintColor(notice_.tint);
    painter.fillRect(rect(), tint.withOpacity(0.14).resolved(this));
    // Covers the last pixel row, y = 39 in a banner 40 high. It is drawn after the wash and lies
    // on top of it, so the order of the two fills matters.
    painter.fillRect(QRect(0, height() - 1, width(), 1), tint.withOpacity(0.4).resolved(this));
}

}  // namespace corvane
