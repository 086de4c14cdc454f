// A plain-text label in a font and a colour token that it resolves at paint time, so a switch of
// appearance recolours it; the eyebrow treatment (label font, 0.6 px tracking, upper case).
#pragma once

#include <QLabel>

#include "ui/design/CVColor.hpp"

namespace corvane {

class CVText : public QLabel {
public:
    CVText(const QString& text, const QFont& font, CVDynamicColor color, QWidget* parent = nullptr);
    // Both leave the label alone (no relayout, no repaint) when they would change nothing.
    void setText(const QString& text);
    void setColor(CVDynamicColor color);
    CVDynamicColor color() const { return color_; }
    // Wraps onto more lines and keeps its whole height: layouts give it the height its text needs
    // at the width they give it.
    CVText* wrapping();
    // A wrapping text asks for one line at least; its real height comes from heightForWidth (QLabel
    // would reserve the lines of a much narrower width).
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CVDynamicColor color_;
};

// Sets the eyebrow font and colour on a text: tracking 0.6, upper case.
CVText* eyebrow(CVText* text, CVDynamicColor color);
CVText* makeEyebrow(const QString& text, CVDynamicColor color, QWidget* parent = nullptr);

}  // namespace corvane

namespace corvane {

// One line of text that elides (at its end or in its middle) to the width it is given and keeps
// the whole text for selection-free reading by assistive technologies.
class CVElidedText : public QWidget {
public:
    CVElidedText(const QString& text, const QFont& font, CVDynamicColor color, Qt::TextElideMode mode,
                 QWidget* parent = nullptr);
    QString text() const { return text_; }
    void setText(const QString& text);
    QString shownText() const;
    CVDynamicColor color() const { return color_; }
    void setTextAlignment(Qt::Alignment alignment) { alignment_ = alignment; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    CVDynamicColor color_;
    Qt::TextElideMode mode_;
    Qt::Alignment alignment_ = Qt::AlignLeft;
};

}  // namespace corvane
