/*
 * Draws named symbols as vector paths filled with a single colour. Each drawing is written in
 * fractions of a unit square and multiplied by the size; line drawings go through stroked() so
 * that paint() can fill them like the solid ones. A name is looked for among the drawings here,
 * then among the compound ones, and otherwise yields a question mark. CVSymbolView keeps a name
 * and a colour token and hands both to paint() whenever it is repainted.
 */
#include "ui/design/CVSymbols.hpp"

#include <QPainter>
#include <QPainterPathStroker>
#include <array>

#include "ui/design/CVSymbolsCompound.hpp"

namespace corvane {

namespace {

using cv_symbols::circleOutline;
using cv_symbols::stroked;

// Points are offsets from the centre, so scale enlarges the tick without moving it. At size 100 it
// runs (30, 50), (45, 65), (72, 35); with scale 1.6 it starts at (18, 50) and ends at (85.2, 26).
QPainterPath checkLines(qreal s, qreal scale = 1.0) {
    QPainterPath p;
    const QPointF c(s / 2, s / 2);
    p.moveTo(c + QPointF(-0.2, 0.0) * s * scale);
    p.lineTo(c + QPointF(-0.05, 0.15) * s * scale);
    p.lineTo(c + QPointF(0.22, -0.15) * s * scale);
    return p;
}

QPainterPath triangle(qreal s) {
    QPainterPath p;
    p.moveTo(s * 0.5, s * 0.1);
    p.lineTo(s * 0.93, s * 0.88);
    p.lineTo(s * 0.07, s * 0.88);
    p.closeSubpath();
    return p;
}

QPainterPath exclamation(qreal s) { return cv_symbols::exclamation(s, 0.5, 0.38, 0.62, 0.76); }

QPainterPath symbolPath(std::string_view name, qreal s) {
    QPainterPath out;
    if (name == "info.circle") {
        QPainterPath lines = circleOutline(s);
        lines.moveTo(s * 0.5, s * 0.46);
        lines.lineTo(s * 0.5, s * 0.7);
        // The dot is a segment a thousandth of the size long. QPainterPath ignores a line to the
        // point it is already at, so equal coordinates would leave nothing to stroke.
        lines.moveTo(s * 0.5, s * 0.31);
        lines.lineTo(s * 0.5, s * 0.311);
        return stroked(lines, s);
    }
    if (name == "clock") {
        QPainterPath lines = circleOutline(s);
        lines.moveTo(s * 0.5, s * 0.26);
        lines.lineTo(s * 0.5, s * 0.5);
        lines.lineTo(s * 0.66, s * 0.6);
        return stroked(lines, s);
    }
    if (name == "checkmark") return stroked(checkLines(s, 1.6), s);
    if (name == "checkmark.circle") {
        QPainterPath lines = circleOutline(s);
        lines.addPath(checkLines(s));
        return stroked(lines, s);
    }
    if (name == "checkmark.circle.fill") {
        QPainterPath disc;
        disc.addEllipse(QPointF(s / 2, s / 2), s * 0.46, s * 0.46);
        // Subtracting makes the tick a hole through which the background shows, which is how a
        // symbol of one colour can carry a mark.
        return disc.subtracted(stroked(checkLines(s), s));
    }
    if (name == "exclamationmark.triangle") {
        QPainterPath lines = triangle(s);
        lines.addPath(exclamation(s));
        return stroked(lines, s);
    }
    if (name == "exclamationmark.triangle.fill") {
        // Stroking alone gives a band along the edge. Uniting it with the triangle fills the
        // inside and keeps the outer edge where the unfilled variant has it.
        QPainterPath shape = stroked(triangle(s), s).united(triangle(s));
        return shape.subtracted(stroked(exclamation(s), s));
    }
    if (name == "doc.on.doc") {
        QPainterPath lines;
        lines.addRoundedRect(QRectF(s * 0.3, s * 0.1, s * 0.5, s * 0.6), s * 0.08, s * 0.08);
        // Only the left and bottom edges of the rear sheet are drawn, outside the front one, so no
        // line crosses it.
        lines.moveTo(s * 0.2, s * 0.3);
        lines.lineTo(s * 0.2, s * 0.82);
        lines.quadTo(s * 0.2, s * 0.9, s * 0.28, s * 0.9);
        lines.lineTo(s * 0.6, s * 0.9);
        return stroked(lines, s);
    }
    if (name == "folder") {
        QPainterPath lines;
        lines.moveTo(s * 0.1, s * 0.25);
        lines.lineTo(s * 0.4, s * 0.25);
        lines.lineTo(s * 0.48, s * 0.34);
        lines.lineTo(s * 0.9, s * 0.34);
        lines.lineTo(s * 0.9, s * 0.8);
        lines.lineTo(s * 0.1, s * 0.8);
        lines.closeSubpath();
        return stroked(lines, s);
    }
    if (name == "chevron.right") {
        QPainterPath lines;
        lines.moveTo(s * 0.38, s * 0.2);
        lines.lineTo(s * 0.64, s * 0.5);
        lines.lineTo(s * 0.38, s * 0.8);
        return stroked(lines, s);
    }
    // Mirrors chevron.right: each x is 1 minus the one there, so 0.64 becomes 0.36. A change to
    // one needs the same in the other.
    if (name == "chevron.left") {
        QPainterPath lines;
        lines.moveTo(s * 0.62, s * 0.2);
        lines.lineTo(s * 0.36, s * 0.5);
        lines.lineTo(s * 0.62, s * 0.8);
        return stroked(lines, s);
    }
    if (name == "arrow.down.circle") {
        QPainterPath lines = circleOutline(s);
        lines.moveTo(s * 0.5, s * 0.28);
        lines.lineTo(s * 0.5, s * 0.7);
        lines.moveTo(s * 0.34, s * 0.54);
        lines.lineTo(s * 0.5, s * 0.7);
        lines.lineTo(s * 0.66, s * 0.54);
        return stroked(lines, s);
    }
    // Both names share the outline and its tail, which hangs from the bottom edge at 0.15 + 0.55 =
    // 0.7; only text.bubble gets the two lines inside.
    if (name == "text.bubble" || name == "bubble.left") {
        QPainterPath lines;
        lines.addRoundedRect(QRectF(s * 0.1, s * 0.15, s * 0.8, s * 0.55), s * 0.15, s * 0.15);
        lines.moveTo(s * 0.3, s * 0.7);
        lines.lineTo(s * 0.22, s * 0.88);
        lines.lineTo(s * 0.45, s * 0.7);
        if (name == "text.bubble") {
            lines.moveTo(s * 0.28, s * 0.36);
            lines.lineTo(s * 0.72, s * 0.36);
            lines.moveTo(s * 0.28, s * 0.5);
            lines.lineTo(s * 0.58, s * 0.5);
        }
        return stroked(lines, s);
    }
    if (name == "tray") {
        QPainterPath lines;
        lines.moveTo(s * 0.1, s * 0.55);
        lines.lineTo(s * 0.25, s * 0.2);
        lines.lineTo(s * 0.75, s * 0.2);
        lines.lineTo(s * 0.9, s * 0.55);
        lines.lineTo(s * 0.9, s * 0.82);
        lines.lineTo(s * 0.1, s * 0.82);
        lines.closeSubpath();
        // The outline is closed by now, so this starts a separate open line for the lip. It begins
        // and ends at 0.55, where the sloping sides meet the upright ones.
        lines.moveTo(s * 0.1, s * 0.55);
        lines.lineTo(s * 0.35, s * 0.55);
        lines.lineTo(s * 0.4, s * 0.65);
        lines.lineTo(s * 0.6, s * 0.65);
        lines.lineTo(s * 0.65, s * 0.55);
        lines.lineTo(s * 0.9, s * 0.55);
        return stroked(lines, s);
    }
    if (name == "exclamationmark.circle.fill") {
        QPainterPath disc;
        disc.addEllipse(QPointF(s / 2, s / 2), s * 0.46, s * 0.46);
        QPainterPath mark;
        mark.moveTo(s * 0.5, s * 0.28);
        mark.lineTo(s * 0.5, s * 0.56);
        mark.moveTo(s * 0.5, s * 0.72);
        mark.lineTo(s * 0.5, s * 0.721);
        return disc.subtracted(stroked(mark, s));
    }
    if (name == "lock.fill") {
        QPainterPath body;
        body.addRoundedRect(QRectF(s * 0.2, s * 0.44, s * 0.6, s * 0.46), s * 0.08, s * 0.08);
        QPainterPath shackle;
        shackle.moveTo(s * 0.32, s * 0.46);
        shackle.lineTo(s * 0.32, s * 0.32);
        // Qt measures angles anticlockwise from three o'clock, so a start of 180 with a sweep of
        // -180 runs from the left side over the top to the right. The legs end at 0.46, just below
        // the body's top at 0.44, so the union has no gap.
        shackle.arcTo(QRectF(s * 0.32, s * 0.12, s * 0.36, s * 0.36), 180, -180);
        shackle.lineTo(s * 0.68, s * 0.46);
        return body.united(stroked(shackle, s));
    }
    if (name == "arrow.counterclockwise") {
        QPainterPath lines;
        // arcMoveTo() places the start on the arc itself; arcTo() alone would first draw a line
        // from the origin. The clockwise sweep of 280 degrees leaves an 80-degree opening, and its
        // start, near (0.22, 0.34), is where the arrowhead sits.
        lines.arcMoveTo(QRectF(s * 0.18, s * 0.18, s * 0.64, s * 0.64), 150);
        lines.arcTo(QRectF(s * 0.18, s * 0.18, s * 0.64, s * 0.64), 150, -280);
        QPainterPath head;
        head.moveTo(s * 0.1, s * 0.22);
        head.lineTo(s * 0.22, s * 0.38);
        head.lineTo(s * 0.38, s * 0.28);
        lines.addPath(head);
        return stroked(lines, s);
    }
    // Asked after the names above, so a drawing here wins over a compound one of the same name.
    if (auto compound = cv_symbols::compoundPath(name, s)) return *compound;
    // Unknown names: a question mark in a circle, so a missing drawing shows rather than vanishes.
    QPainterPath lines = circleOutline(s);
    lines.moveTo(s * 0.38, s * 0.4);
    lines.cubicTo(s * 0.38, s * 0.25, s * 0.62, s * 0.25, s * 0.62, s * 0.4);
    lines.cubicTo(s * 0.62, s * 0.5, s * 0.5, s * 0.5, s * 0.5, s * 0.6);
    lines.moveTo(s * 0.5, s * 0.72);
    lines.lineTo(s * 0.5, s * 0.721);
    out = stroked(lines, s);
    return out;
}

// Must name the same symbols as the branches of symbolPath(), because has() looks here and not at
// the drawings. Adding a symbol means a branch, an entry and a larger array size; a size above the
// number of entries would leave empty names at the end.
constexpr std::array<std::string_view, 18> knownSymbols = {"info.circle",
                                                           "clock",
                                                           "checkmark",
                                                           "checkmark.circle",
                                                           "checkmark.circle.fill",
                                                           "exclamationmark.triangle",
                                                           "exclamationmark.triangle.fill",
                                                           "doc.on.doc",
                                                           "folder",
                                                           "chevron.right",
                                                           "text.bubble",
                                                           "bubble.left",
                                                           "tray",
                                                           "exclamationmark.circle.fill",
                                                           "lock.fill",
                                                           "arrow.counterclockwise",
                                                           "chevron.left",
                                                           "arrow.down.circle"};

}  // namespace

// path() returns a drawing even for an unknown name, so a caller who needs to tell the difference
// has to ask here first.
bool CVSymbols::has(std::string_view name) {
    for (const auto known : knownSymbols)
        if (known == name) return true;
    return cv_symbols::isCompound(name);
}

QPainterPath CVSymbols::path(std::string_view name, qreal size) { return symbolPath(name, size); }

void CVSymbols::paint(QPainter& painter, std::string_view name, const QRectF& square, const QColor& color) {
    // The shorter side sets the size and the drawing is centred along the longer one: in a 30 by
    // 20 rectangle at the origin it is 20 wide and starts at (5, 0).
    const qreal size = std::min(square.width(), square.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(square.center() - QPointF(size / 2, size / 2));
    painter.fillPath(path(name, size), color);
    painter.restore();
}

CVSymbolView::CVSymbolView(std::string name, int size, CVDynamicColor color, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), size_(size), color_(color) {
    setFixedSize(size, size);
    // Clicks pass to whatever lies beneath, so a symbol placed on a clickable parent does not
    // swallow them.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QString());
    setFocusPolicy(Qt::NoFocus);
}

void CVSymbolView::setName(std::string name) {
    // The widget's size is fixed at construction and does not depend on the name, so a repaint is
    // enough and no layout has to be told.
    name_ = std::move(name);
    update();
}

void CVSymbolView::setColor(CVDynamicColor color) {
    color_ = color;
    update();
}

QSize CVSymbolView::sizeHint() const { return {size_, size_}; }

void CVSymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Resolving the token here rather than when it is set lets a changed palette take effect at
    // the next repaint.
    CVSymbols::paint(painter, name_, QRectF(rect()), color_.resolved(this));
}

}  // namespace corvane
