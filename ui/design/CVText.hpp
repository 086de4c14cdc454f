// A plain-text label in a font and a colour token that it resolves at paint time, so a switch of
// appearance recolours it; the eyebrow treatment (label font, 0.6 px tracking, upper case).
#pragma once

#include <QLabel>

#include "ui/design/CVColor.hpp"

namespace corvane {

class CVText : public QLabel {
public:
    CVText(const QString& text, const QFont& font, CVDynamicColor color, QWidget* parent = nullptr);
    void setColor(CVDynamicColor color);
    CVDynamicColor color() const { return color_; }
    // Wraps onto more lines and keeps its whole height.
    CVText* wrapping();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CVDynamicColor color_;
};

// Sets the eyebrow font and colour on a text: tracking 0.6, upper case.
CVText* eyebrow(CVText* text, CVDynamicColor color);
CVText* makeEyebrow(const QString& text, CVDynamicColor color, QWidget* parent = nullptr);

}  // namespace corvane
