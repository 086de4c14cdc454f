/*
 * Lays out the composer row, sizes its field from the wrapped lines and guards the two actions.
 * Text and flags come in through setText and setFlags; edits, send and stop go out through the
 * callbacks. Clicks and shortcuts meet in trySend and tryStop, which check the state left by the
 * last setFlags call, so a shortcut obeys the same rule as its button.
 */
#include "ui/chat/ComposerBar.hpp"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "ui/chat/ChatButtons.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVContrast.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

namespace {

constexpr int composerPaddingX = 12;
constexpr int composerPaddingY = 8;

// The field's rounded raised backdrop with a hairline, behind the text.
class ComposerFieldFrame : public QWidget {
public:
    explicit ComposerFieldFrame(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override;
};

void ComposerFieldFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintCardBackground(painter, rect(), CVColor::surfaceRaised.resolved(this),
                        CVContrast::current().hairline().resolved(this), CVRadius::small);
}

}  // namespace

ComposerField::ComposerField(QWidget* parent) : QPlainTextEdit(parent) {
    setObjectName(QStringLiteral("composer-field"));
    setFont(CVType::body());
    setFrameShape(QFrame::NoFrame);
    setPlaceholderText(QStringLiteral("Message"));
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setTabChangesFocus(true);
    // The field paints no background of its own, so the frame's rounded backdrop shows through.
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    document()->setDocumentMargin(0);
    // With the document margin at zero, this is the vertical padding that heightForLines adds;
    // change both together or the last line is cut.
    setViewportMargins(0, composerPaddingY, 0, composerPaddingY);
    // The fixed vertical policy makes the height follow sizeHint, so the field grows only when
    // updateGeometry has the layout ask again.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    CVAccessibility::setLabel(this, QStringLiteral("message"));
    connect(this, &QPlainTextEdit::textChanged, this, [this] { updateGeometry(); });
}

// Adds up the laid-out lines of each paragraph. A paragraph without a layout yet counts as one, so
// a paragraph wrapped to three lines followed by an empty one gives 4.
int ComposerField::lineCount() const {
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        lines += layout != nullptr && layout->lineCount() > 0 ? layout->lineCount() : 1;
    }
    return std::max(1, lines);
}

int ComposerField::heightForLines(int lines) const {
    // With a line spacing of 20, three lines take 3 * 20 + 2 * 8 = 76; short text never goes below
    // the control height.
    return std::max(CVComposer::controlHeight, lines * fontMetrics().lineSpacing() + 2 * composerPaddingY);
}

QSize ComposerField::sizeHint() const {
    // Nine lines are sized as six, and the scroll bar reaches the rest.
    return {QPlainTextEdit::sizeHint().width(), heightForLines(std::clamp(lineCount(), 1, maximumLines))};
}

QSize ComposerField::minimumSizeHint() const { return {64, sizeHint().height()}; }

void ComposerField::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    // A new width wraps the text differently, so the height may change although the text did not.
    updateGeometry();
}

ComposerBar::ComposerBar(std::function<void()> onSend, std::function<void()> onStop, QWidget* parent)
    : QWidget(parent), onSend_(std::move(onSend)), onStop_(std::move(onStop)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(CVSpace::m);

    auto* frame = new ComposerFieldFrame(this);
    auto* frameLayout = new QHBoxLayout(frame);
    frameLayout->setContentsMargins(composerPaddingX, 0, composerPaddingX, 0);
    field_ = new ComposerField(frame);
    frameLayout->addWidget(field_);
    // Bottom alignment keeps the buttons level with the field's lower edge as it grows upwards.
    row->addWidget(frame, 1, Qt::AlignBottom);

    const auto makeButton = [this](const QString& title, CVDynamicColor tint) {
        auto* button = new ChatButton(title, true, tint, this);
        QFont font = CVType::body();
        font.setWeight(QFont::DemiBold);
        button->setFont(font);
        button->setMinimumWidth(64);
        button->setFixedHeight(CVComposer::controlHeight);
        return button;
    };
    send_ = makeButton(QStringLiteral("Send"), CVColor::accent);
    stop_ = makeButton(QStringLiteral("Stop"), CVColor::danger);
    CVAccessibility::setLabel(send_, QStringLiteral("send"));
    row->addWidget(send_, 0, Qt::AlignBottom);
    row->addWidget(stop_, 0, Qt::AlignBottom);
    connect(send_, &QPushButton::clicked, this, [this] { trySend(); });
    connect(stop_, &QPushButton::clicked, this, [this] { tryStop(); });

    // The shortcuts act wherever the focus is in the window, and only while their button could be
    // pressed.
    for (const QKeySequence& keys :
         {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter),
          QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_Enter))}) {
        // Qt reports the keypad's Enter as a separate key with a keypad modifier, hence several
        // sequences for one action.
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { trySend(); });
    }
    auto* stopShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period), this);
    stopShortcut->setContext(Qt::WindowShortcut);
    connect(stopShortcut, &QShortcut::activated, this, [this] { tryStop(); });

    connect(field_, &QPlainTextEdit::textChanged, this, [this] {
        // textChanged also fires when setText fills the field; the flag keeps that from being
        // reported as a user edit.
        if (!settingText_ && onTextEdited_) onTextEdited_(field_->toPlainText());
    });
    setFlags(false, false, false, false);
}

void ComposerBar::setText(const QString& text) {
    // Setting equal text again would reset the caret and the undo history, and a refresh after
    // each keystroke brings back just what was typed.
    if (field_->toPlainText() == text) return;
    settingText_ = true;
    field_->setPlainText(text);
    field_->moveCursor(QTextCursor::End);
    settingText_ = false;
}

// Shows exactly one button and then enables or disables the field, remembering the focus across
// the disabled time.
void ComposerBar::setFlags(bool isRunning, bool isStopping, bool canSend, bool isInputDisabled) {
    // Taken before the buttons swap: hiding a focused Stop button moves the focus on.
    QWidget* const focusBefore = QApplication::focusWidget();
    state_ = composerButtonState(isRunning, isStopping, canSend);
    const bool sending = state_.kind == ComposerButtonState::Kind::send;
    send_->setVisible(sending);
    stop_->setVisible(!sending);
    ChatButton* shown = sending ? send_ : stop_;
    shown->setText(QString::fromStdString(state_.title));
    shown->setEnabled(state_.enabled);
    CVAccessibility::setLabel(shown, QString::fromStdString(state_.accessibilityLabel));
    // The rest runs only when the enabled state changes. Without this, a second call during a run
    // would find the disabled field unfocused and forget that the focus should return.
    if (isInputDisabled == !field_->isEnabled()) return;
    if (isInputDisabled) {
        // Read first, because a widget loses the focus when it is disabled.
        const bool focused = field_->hasFocus();
        field_->setEnabled(false);
        refocusWhenEnabled_ = focused;
        // Records where the focus landed, to tell later whether the user has moved it.
        focusWhileDisabled_ = focused ? QApplication::focusWidget() : nullptr;
        return;
    }
    // Must come before setFocus, as a disabled widget does not take the focus.
    field_->setEnabled(true);
    // Typing goes on where it was, as long as the focus is still where disabling the field put it.
    if (refocusWhenEnabled_ && focusBefore == focusWhileDisabled_.data()) field_->setFocus(Qt::OtherFocusReason);
    refocusWhenEnabled_ = false;
    focusWhileDisabled_ = nullptr;
}

void ComposerBar::trySend() {
    if (state_.kind != ComposerButtonState::Kind::send || !state_.enabled) return;
    if (onSend_) onSend_();
}

void ComposerBar::tryStop() {
    if (state_.kind != ComposerButtonState::Kind::stop || !state_.enabled) return;
    if (onStop_) onStop_();
}

}  // namespace corvane
