/*
 * Measures and paints the small texts, wrapped figure rows and flat rectangles of the instruments,
 * and reduces raw numbers to drawable sizes. Figure rows are measured and painted from the same
 * text sizes and the same FlowRow settings, so a height asked for in advance agrees with the row
 * painted at that width.
 */
#include "ui/instruments/InstrumentPainting.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "ui/design/CVType.hpp"
#include "ui/kit/FlowLayout.hpp"

namespace corvane {

double instrumentExtent(double value) { return std::isfinite(value) && value > 0 ? value : 0; }

double instrumentShare(double width, double part, double whole) {
    const double w = instrumentExtent(width);
    const double p = instrumentExtent(part);
    const double t = instrumentExtent(whole);
    if (t <= 0) return 0;
    // A width of 200 with part 3 of 4 gives 150; part 5 of 4 would give 250 and is capped at 200.
    // Two finite inputs can still overflow in the division, and that result becomes 0.
    const double share = w * (p / t);
    return std::isfinite(share) ? std::min(share, w) : 0;
}

QString instrumentText(const std::string& text) { return QString::fromStdString(text); }

const QFont& instrumentEyebrowFont() {
    // Built on the first call and kept, so callers may hold the reference.
    static const QFont font = [] {
        QFont f = CVType::label();
        f.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
        f.setCapitalization(QFont::AllUppercase);
        return f;
    }();
    return font;
}

QSizeF instrumentTextSize(const QFont& font, const QString& text) {
    const QFontMetricsF metrics(font);
    return {metrics.horizontalAdvance(text), metrics.height()};
}

void paintInstrumentText(QPainter& painter, const QWidget* widget, const QFont& font, CVDynamicColor color,
                         QPointF origin, const QString& text) {
    if (text.isEmpty()) return;
    painter.setFont(font);
    painter.setPen(color.resolved(widget));
    const QFontMetricsF metrics(font);
    // drawText places the baseline, so the ascent is added to make origin the top of the line.
    painter.drawText(QPointF(origin.x(), origin.y() + metrics.ascent()), text);
}

namespace {

std::vector<QSizeF> instrumentFigureSizes(const QFont& font, const std::vector<QString>& figures) {
    std::vector<QSizeF> sizes;
    sizes.reserve(figures.size());
    for (const auto& figure : figures) sizes.push_back(instrumentTextSize(font, figure));
    return sizes;
}

}  // namespace

qreal InstrumentFigures::heightForWidth(const QFont& font, qreal width) const {
    if (figures.empty()) return 0;
    const FlowRow flow{spacing, 2};
    // The floor of 1 keeps a zero or negative width, as before the first layout, away from
    // FlowRow.
    return flow.sizeThatFits(instrumentFigureSizes(font, figures), std::max<qreal>(width, 1)).height();
}

qreal InstrumentFigures::paint(QPainter& painter, const QWidget* widget, const QFont& font, CVDynamicColor color,
                               const QRectF& bounds) const {
    if (figures.empty()) return 0;
    const FlowRow flow{spacing, 2};
    const auto sizes = instrumentFigureSizes(font, figures);
    const auto places = flow.placements(sizes, bounds.topLeft(), std::max<qreal>(bounds.width(), 1));
    for (std::size_t i = 0; i < figures.size() && i < places.size(); ++i) {
        paintInstrumentText(painter, widget, font, color, places[i], figures[i]);
    }
    return flow.sizeThatFits(sizes, std::max<qreal>(bounds.width(), 1)).height();
}

void fillInstrumentRect(QPainter& painter, const QRectF& rect, const QColor& color) {
    // Written as negated comparisons so that a NaN size is rejected along with zero and negative
    // ones.
    if (!(rect.width() > 0) || !(rect.height() > 0)) return;
    painter.fillRect(rect, color);
}

}  // namespace corvane
