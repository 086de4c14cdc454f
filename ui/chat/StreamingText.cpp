/*
 * Renders a growing reply and blinks the caret at its end by recolouring that one character.
 * setCaretActive starts or stops the timer, each tick flips visible_, and caretColor turns the
 * flags into the colour that paintCaret applies.
 */
#include "ui/chat/StreamingText.hpp"

#include <QEvent>
#include <QTextCursor>
#include <QTextDocument>

#include "ui/design/CVColor.hpp"

namespace corvane {

StreamingText::StreamingText(QWidget* parent) : ChatAnswerText(parent) {
    timer_.setInterval(blinkMilliseconds);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { blink(); });
    setCaret(caret);
    paintCaret();
}

void StreamingText::setText(const std::string& text) {
    if (text == source()) return;
    // The caret is drawn in its colour as the reply is rendered.
    setReply(text);
}

void StreamingText::setCaretActive(bool active, bool reduceMotion) {
    // Repeated calls with the same flags must not restart the timer: calls closer together than
    // the interval would keep the caret from ever blinking.
    if (active == active_ && reduceMotion == reduceMotion_) return;
    active_ = active;
    reduceMotion_ = reduceMotion;
    timer_.stop();
    visible_ = true;
    if (active_ && !reduceMotion_) timer_.start();
    paintCaret();
}

QColor StreamingText::caretColor() const {
    if (active_ && visible_) return CVColor::sky.resolved(this);
    return QColor(Qt::transparent);
}

void StreamingText::blink() {
    if (!active_ || reduceMotion_) return;
    visible_ = !visible_;
    paintCaret();
}

void StreamingText::changeEvent(QEvent* event) {
    ChatAnswerText::changeEvent(event);
    // The character format holds a resolved colour, so a palette change does not reach the caret
    // until it is painted again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) paintCaret();
}

void StreamingText::paintCaret() {
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.movePosition(QTextCursor::PreviousCharacter, QTextCursor::KeepAnchor);
    // Without this check, a document that does not end in the caret would have its last character
    // recoloured.
    if (cursor.selectedText() != caret) return;
    QTextCharFormat format;
    format.setForeground(caretColor());
    cursor.mergeCharFormat(format);
}

}  // namespace corvane
