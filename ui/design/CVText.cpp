/*
 * Draws text whose colour is a token looked up when painting, in a label that can wrap and in a
 * single-line widget that shortens its text. The label hands the resolved colour to QLabel through
 * its palette, while the single-line widget sets it on its own painter. The shortened form is
 * worked out from the current width at each paint, and the whole text is kept beside it.
 */
#include "ui/design/CVText.hpp"

#include "ui/design/CVType.hpp"

namespace corvane {

CVText::CVText(const QString& text, const QFont& font, CVDynamicColor color, QWidget* parent)
    : QLabel(parent), color_(color) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setText(text);
    setFont(font);
}

void CVText::setText(const QString& text) {
    if (text == QLabel::text()) return;
    QLabel::setText(text);
}

void CVText::setColor(CVDynamicColor color) {
    if (color == color_) return;
    color_ = color;
    update();
}

CVText* CVText::wrapping() {
    setWordWrap(true);
    // Word wrap marks the policy height-for-width; a new policy must keep that mark, or layouts
    // size the label from its size hint (the lines of a width Qt guesses) instead of its width.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    return this;
}

QSize CVText::minimumSizeHint() const {
    const QSize label = QLabel::minimumSizeHint();
    if (!wordWrap()) return label;
    return {label.width(), fontMetrics().height()};
}

void CVText::paintEvent(QPaintEvent* event) {
    const QColor wanted = color_.resolved(this);
    // Setting a palette asks for another repaint, so it happens only when the colour differs;
    // otherwise each paint would call for the next. It precedes the base class's painting, which
    // reads the palette.
    if (palette().color(QPalette::WindowText) != wanted) {
        QPalette own = palette();
        own.setColor(QPalette::WindowText, wanted);
        own.setColor(QPalette::Text, wanted);
        setPalette(own);
    }
    QLabel::paintEvent(event);
}

CVText* eyebrow(CVText* text, CVDynamicColor color) {
    // A copy, so the tracking and capitals do not reach the shared label font.
    QFont font = CVType::label();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    font.setCapitalization(QFont::AllUppercase);
    text->setFont(font);
    text->setColor(color);
    return text;
}

CVText* makeEyebrow(const QString& text, CVDynamicColor color, QWidget* parent) {
    return eyebrow(new CVText(text, CVType::label(), color, parent), color);
}

}  // namespace corvane

#include <QPainter>

namespace corvane {

CVElidedText::CVElidedText(const QString& text, const QFont& font, CVDynamicColor color, Qt::TextElideMode mode,
                           QWidget* parent)
    : QWidget(parent), text_(text), color_(color), mode_(mode) {
    setFont(font);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(text);
}

void CVElidedText::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text);
    // The size hint comes from the text's width, so layouts must be told as well as the screen.
    updateGeometry();
    update();
}

QString CVElidedText::shownText() const { return fontMetrics().elidedText(text_, mode_, width()); }

// The extra pixel keeps a text that gets its hinted width from being elided: an advance of 80 asks
// for 81.
QSize CVElidedText::sizeHint() const { return {fontMetrics().horizontalAdvance(text_) + 1, fontMetrics().height()}; }

QSize CVElidedText::minimumSizeHint() const {
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3, fontMetrics().height()};
}

void CVElidedText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(color_.resolved(this));
    painter.drawText(rect(), static_cast<int>(alignment_ | Qt::AlignVCenter) | Qt::TextSingleLine, shownText());
}

}  // namespace corvane
