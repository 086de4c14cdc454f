// The row at the foot of the chat: a plain-text field that grows from one to six lines (then
// scrolls) and one button, Send while no turn runs and Stop while one does. Ctrl+Return and
// Ctrl+Enter send while sending is allowed, Ctrl+Period stops; Return in the field is a new line.
// The bar holds no state of its own but focus: its creator sets the text and flags and receives the
// actions. A field that had the keyboard focus when a run disabled it gets it back when the run
// ends, unless the user has put the focus elsewhere meanwhile.
#pragma once

#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "ui/chat/ChatTexts.hpp"

class QShortcut;

namespace corvane {

class ChatButton;

// The composer's field: its height follows its wrapped lines, one to six.
class ComposerField : public QPlainTextEdit {
public:
    static constexpr int maximumLines = 6;
    explicit ComposerField(QWidget* parent = nullptr);
    // Wrapped lines the text takes at the field's width.
    int lineCount() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int heightForLines(int lines) const;
};

class ComposerBar : public QWidget {
public:
    ComposerBar(std::function<void()> onSend, std::function<void()> onStop, QWidget* parent = nullptr);

    // The draft shown; set without calling back (a refresh never writes).
    void setText(const QString& text);
    // Called with the field's text after each edit the user makes.
    void setOnTextEdited(std::function<void(const QString&)> edited) { onTextEdited_ = std::move(edited); }
    void setFlags(bool isRunning, bool isStopping, bool canSend, bool isInputDisabled);

    ComposerField* field() const { return field_; }
    ChatButton* sendButton() const { return send_; }
    ChatButton* stopButton() const { return stop_; }
    const ComposerButtonState& buttonState() const { return state_; }

private:
    void trySend();
    void tryStop();

    ComposerField* field_ = nullptr;
    ChatButton* send_ = nullptr;
    ChatButton* stop_ = nullptr;
    std::function<void()> onSend_;
    std::function<void()> onStop_;
    std::function<void(const QString&)> onTextEdited_;
    ComposerButtonState state_;
    bool settingText_ = false;
    // Set when a run disabled the focused field: where the focus went then (none is a null pointer).
    bool refocusWhenEnabled_ = false;
    QPointer<QWidget> focusWhileDisabled_;
};

}  // namespace corvane
