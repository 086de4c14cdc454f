// Drawing helpers the instrument views share: finite geometry from untrusted numbers, the eyebrow
// font, one-line texts and wrapping rows of short figures laid out by FlowRow.
#pragma once

#include <QFont>
#include <QRectF>
#include <QString>
#include <string>
#include <vector>

#include "ui/design/CVColor.hpp"

class QPainter;
class QWidget;

namespace corvane {

// `value` when it is finite and above 0, else 0: geometry never takes a NaN, an infinity or a
// negative size from a snapshot.
double instrumentExtent(double value);
// W x part / whole for drawing, 0 when any of them is unusable; at most W.
double instrumentShare(double width, double part, double whole);

QString instrumentText(const std::string& text);
// The eyebrow: label font, 0.6 px tracking, upper case.
const QFont& instrumentEyebrowFont();
// Width and height of one line of `text` in `font`.
QSizeF instrumentTextSize(const QFont& font, const QString& text);
// Draws one line at the top-left `origin` in the colour resolved for `widget`.
void paintInstrumentText(QPainter& painter, const QWidget* widget, const QFont& font, CVDynamicColor color,
                         QPointF origin, const QString& text);

// Short figures left to right, wrapping, `spacing` apart and 2 px between lines.
struct InstrumentFigures {
    std::vector<QString> figures;
    qreal spacing = 16;

    qreal heightForWidth(const QFont& font, qreal width) const;
    // Paints within `bounds` (its width), returns the height used.
    qreal paint(QPainter& painter, const QWidget* widget, const QFont& font, CVDynamicColor color,
                const QRectF& bounds) const;
};

// A flat-filled rectangle clipped to a rounded shape of `radius` (nothing for an empty rect).
void fillInstrumentRect(QPainter& painter, const QRectF& rect, const QColor& color);

}  // namespace corvane
