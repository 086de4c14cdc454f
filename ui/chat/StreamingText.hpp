// The text of a reply still being generated, with a caret "▎" as its last character. While the turn
// runs the caret blinks (half a second shown, half hidden); otherwise it is drawn clear, so it keeps
// its width and the text never reflows. Only the caret's colour changes when it blinks.
#pragma once

#include <QTimer>
#include <string>

#include "ui/chat/ChatAnswerText.hpp"

namespace corvane {

class StreamingText : public ChatAnswerText {
public:
    static constexpr int blinkMilliseconds = 500;
    static inline const QString caret = QStringLiteral("\u258E");

    explicit StreamingText(QWidget* parent = nullptr);

    // Re-renders only when the text differs.
    void setText(const std::string& text);
    // A change of either flag stops the blink and shows the caret; an active caret without reduced
    // motion then blinks again from shown.
    void setCaretActive(bool active, bool reduceMotion);

    bool caretActive() const { return active_; }
    bool caretVisible() const { return visible_; }
    // The colour the caret is drawn in now (clear unless active and shown).
    QColor caretColor() const;
    // One step of the blink: flips the phase. The timer calls it; tests call it directly.
    void blink();
    const QTimer& blinkTimer() const { return timer_; }

protected:
    std::optional<QColor> caretForeground() const override { return caretColor(); }
    void changeEvent(QEvent* event) override;

private:
    void paintCaret();

    bool active_ = false;
    bool reduceMotion_ = false;
    bool visible_ = true;
    QTimer timer_;
};

}  // namespace corvane
