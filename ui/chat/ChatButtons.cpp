#include "ui/chat/ChatButtons.hpp"

#include <QEvent>

#include "ui/design/CVType.hpp"

namespace corvane {

ChatButton::ChatButton(const QString& title, bool prominent, CVDynamicColor tint, QWidget* parent)
    : QPushButton(title, parent), prominent_(prominent), tint_(tint) {
    setFont(CVType::footnote());
    setCursor(Qt::PointingHandCursor);
    applyTint();
}

void ChatButton::setTint(CVDynamicColor tint) {
    tint_ = tint;
    applyTint();
}

void ChatButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::ApplicationPaletteChange) applyTint();
}

void ChatButton::applyTint() {
    if (!prominent_) return;
    QPalette own = palette();
    own.setColor(QPalette::Button, tint_.resolved(this));
    own.setColor(QPalette::ButtonText, Qt::white);
    setPalette(own);
}

}  // namespace corvane
