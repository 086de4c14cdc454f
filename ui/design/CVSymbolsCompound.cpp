/*
 * Builds each compound symbol as one outline to be filled: line work given in fractions of the
 * size is stroked into an area, then areas are joined or cut from one another. A lookup by name
 * finds the drawing function in a fixed table and calls it with the size. No state is kept, so a
 * path depends on name and size alone. Colour plays no part: marks inside filled shapes are real
 * holes that let the background through.
 */
#include "ui/design/CVSymbolsCompound.hpp"

#include <QPainterPathStroker>
#include <array>
#include <cmath>

namespace corvane::cv_symbols {

// Turns lines into the area they cover, so the result is to be filled, not stroked again. At size
// 100 the stroke is 9 wide and reaches 4.5 to each side of the line and past its open ends.
QPainterPath stroked(const QPainterPath& lines, qreal size) {
    QPainterPathStroker stroker;
    stroker.setWidth(strokeFraction * size);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(lines);
}

QPainterPath circleOutline(qreal s) {
    QPainterPath p;
    p.addEllipse(QPointF(s / 2, s / 2), s * 0.42, s * 0.42);
    return p;
}

QPainterPath exclamation(qreal s, qreal x, qreal top, qreal bottom, qreal dot) {
    QPainterPath p;
    p.moveTo(s * x, s * top);
    p.lineTo(s * x, s * bottom);
    p.moveTo(s * x, s * dot);
    // The dot is a segment just long enough to be stroked; the round caps make it a disc as wide
    // as the bar.
    p.lineTo(s * x, s * dot + s * 0.001);
    return p;
}

namespace {

// A shield: flat shoulders, straight sides, a rounded point at the bottom.
QPainterPath compoundShield(qreal s) {
    QPainterPath p;
    p.moveTo(s * 0.5, s * 0.06);
    p.lineTo(s * 0.86, s * 0.2);
    p.lineTo(s * 0.86, s * 0.48);
    p.cubicTo(s * 0.86, s * 0.72, s * 0.68, s * 0.86, s * 0.5, s * 0.95);
    p.cubicTo(s * 0.32, s * 0.86, s * 0.14, s * 0.72, s * 0.14, s * 0.48);
    p.lineTo(s * 0.14, s * 0.2);
    p.closeSubpath();
    return p;
}

// A filled disc `radius` wide around a centre given in fractions of the size.
QPainterPath compoundDisc(qreal s, qreal x, qreal y, qreal radius) {
    QPainterPath p;
    p.addEllipse(QPointF(s * x, s * y), s * radius, s * radius);
    return p;
}

// A speech bubble: a rounded box with a tail from its bottom edge towards `tailTip`.
QPainterPath compoundBubble(qreal s, const QRectF& box, qreal tailFrom, const QPointF& tailTip, qreal tailTo) {
    QPainterPath p;
    p.addRoundedRect(QRectF(box.x() * s, box.y() * s, box.width() * s, box.height() * s), s * 0.12, s * 0.12);
    const qreal bottom = (box.y() + box.height()) * s;
    p.moveTo(tailFrom * s, bottom);
    p.lineTo(tailTip * s);
    p.lineTo(tailTo * s, bottom);
    return p;
}

// A filled triangle (rounded by its stroke) with its apex at the top.
QPainterPath compoundTriangle(qreal s, qreal left, qreal top, qreal right, qreal bottom) {
    QPainterPath p;
    p.moveTo(s * (left + right) / 2, s * top);
    p.lineTo(s * right, s * bottom);
    p.lineTo(s * left, s * bottom);
    p.closeSubpath();
    QPainterPathStroker stroker;
    stroker.setWidth(strokeFraction * s * 0.8);
    stroker.setJoinStyle(Qt::RoundJoin);
    // The stroke alone would be a hollow frame, so the triangle itself is joined to it. The result
    // reaches 0.036 of the size beyond the given corners, half of 0.09 * 0.8.
    return stroker.createStroke(p).united(p);
}

// A filled arrowhead whose tip lies `length` beyond `at` in `direction` (a unit vector).
QPainterPath compoundArrowhead(const QPointF& at, const QPointF& direction, qreal length) {
    // `at` is the middle of the base, which is 1.5 times `length` wide, half of it to each side
    // along the normal.
    const QPointF normal(-direction.y(), direction.x());
    QPainterPath p;
    p.moveTo(at + direction * length);
    p.lineTo(at + normal * (length * 0.75));
    p.lineTo(at - normal * (length * 0.75));
    p.closeSubpath();
    return p;
}

// One arc of a circle from `startDegrees` turning `sweepDegrees` anticlockwise, ending in a head.
QPainterPath compoundCirclingArrow(qreal s, qreal startDegrees, qreal sweepDegrees) {
    const QRectF ring(s * 0.17, s * 0.17, s * 0.66, s * 0.66);
    QPainterPath arc;
    arc.arcMoveTo(ring, startDegrees);
    arc.arcTo(ring, startDegrees, sweepDegrees);
    // Qt counts arc angles in degrees from three o'clock, while sine and cosine need radians. An
    // arc from 25 sweeping 125 ends at 150, upper left, where the direction is (-0.5, 0.87): left
    // and down.
    const qreal end = (startDegrees + sweepDegrees) * M_PI / 180;
    const QPointF at = arc.currentPosition();
    // Moving anticlockwise on screen (y grows downwards): the tangent is (-sin, -cos).
    const QPointF direction(-std::sin(end), -std::cos(end));
    return stroked(arc, s).united(compoundArrowhead(at, direction, s * 0.16));
}

QPainterPath compoundShieldExclamation(qreal s) {
    return compoundShield(s).subtracted(stroked(exclamation(s, 0.5, 0.27, 0.56, 0.73), s));
}

QPainterPath compoundShieldCheck(qreal s) {
    QPainterPath check;
    check.moveTo(s * 0.34, s * 0.49);
    check.lineTo(s * 0.46, s * 0.61);
    check.lineTo(s * 0.67, s * 0.38);
    QPainterPath lines = compoundShield(s);
    lines.addPath(check);
    return stroked(lines, s);
}

QPainterPath compoundEyeWithWarning(qreal s) {
    QPainterPath eye;
    eye.moveTo(s * 0.05, s * 0.42);
    eye.quadTo(s * 0.4, s * 0.02, s * 0.75, s * 0.42);
    eye.quadTo(s * 0.4, s * 0.82, s * 0.05, s * 0.42);
    eye.addEllipse(QPointF(s * 0.4, s * 0.42), s * 0.1, s * 0.1);
    const QPainterPath badge = compoundTriangle(s, 0.5, 0.5, 0.98, 0.94);
    // A larger triangle, 0.06 to 0.08 further out, clears the eye's lines around the badge. It is
    // only subtracted, so its reach past the square, to 1.04, draws nothing.
    QPainterPath clearance = compoundTriangle(s, 0.44, 0.42, 1.04, 1.0);
    // The smaller size thins the stroke to 0.072 of `s`; the mark keeps its place because its
    // points are already scaled by `s`.
    const QPainterPath cut = stroked(exclamation(s, 0.74, 0.64, 0.76, 0.86), s * 0.8);
    // The clearance has to be cut before the badge is joined, or it would take the badge away too.
    return stroked(eye, s).subtracted(clearance).united(badge.subtracted(cut));
}

QPainterPath compoundTwoBubbles(qreal s) {
    const QPainterPath back = compoundBubble(s, QRectF(0.05, 0.1, 0.56, 0.4), 0.16, QPointF(0.12, 0.64), 0.28);
    const QPainterPath front = compoundBubble(s, QRectF(0.39, 0.38, 0.56, 0.4), 0.72, QPointF(0.88, 0.92), 0.84);
    QPainterPath frontArea;
    // The front box grown by 0.06 on each side. The front stroke reaches 0.045 outwards, so a gap
    // of 0.015 stays between the two bubbles.
    frontArea.addRoundedRect(QRectF(s * 0.33, s * 0.32, s * 0.68, s * 0.52), s * 0.15, s * 0.15);
    return stroked(back, s).subtracted(frontArea).united(stroked(front, s));
}

QPainterPath compoundLayeredStack(qreal s) {
    QPainterPath lines;
    lines.moveTo(s * 0.5, s * 0.1);
    lines.lineTo(s * 0.9, s * 0.3);
    lines.lineTo(s * 0.5, s * 0.5);
    lines.lineTo(s * 0.1, s * 0.3);
    lines.closeSubpath();
    for (const qreal y : {0.5, 0.7}) {
        lines.moveTo(s * 0.1, s * y);
        lines.lineTo(s * 0.5, s * (y + 0.2));
        lines.lineTo(s * 0.9, s * y);
    }
    return stroked(lines, s);
}

QPainterPath compoundTwoCirclingArrows(qreal s) {
    // The second arc is the first turned by 180 degrees. They cover 25 to 150 and 205 to 330,
    // which leaves 55 degrees after each for its head.
    return compoundCirclingArrow(s, 25, 125).united(compoundCirclingArrow(s, 205, 125));
}

QPainterPath compoundWifiWarning(qreal s) {
    const QPointF centre(s * 0.4, s * 0.82);
    QPainterPath arcs;
    for (const qreal radius : {0.2, 0.38, 0.56}) {
        const QRectF ring(centre.x() - s * radius, centre.y() - s * radius, 2 * s * radius, 2 * s * radius);
        // Sweeping 80 degrees from 50 centres each arc on 90, straight up. The move starts a new
        // subpath, so no lines link the arcs.
        arcs.arcMoveTo(ring, 50);
        arcs.arcTo(ring, 50, 80);
    }
    return stroked(arcs, s)
        .united(compoundDisc(s, 0.4, 0.82, 0.07))
        .united(stroked(exclamation(s, 0.9, 0.34, 0.64, 0.82), s));
}

QPainterPath compoundDocumentWithCross(qreal s) {
    QPainterPath page;
    page.moveTo(s * 0.5, s * 0.9);
    page.lineTo(s * 0.18, s * 0.9);
    page.lineTo(s * 0.18, s * 0.08);
    page.lineTo(s * 0.52, s * 0.08);
    page.lineTo(s * 0.72, s * 0.28);
    page.lineTo(s * 0.72, s * 0.5);
    page.moveTo(s * 0.52, s * 0.08);
    page.lineTo(s * 0.52, s * 0.28);
    page.lineTo(s * 0.72, s * 0.28);
    QPainterPath cross;
    cross.moveTo(s * 0.66, s * 0.66);
    cross.lineTo(s * 0.82, s * 0.82);
    cross.moveTo(s * 0.82, s * 0.66);
    cross.lineTo(s * 0.66, s * 0.82);
    const QPainterPath badge = compoundDisc(s, 0.74, 0.74, 0.2).subtracted(stroked(cross, s * 0.8));
    // The disc cut from the page has radius 0.26 and the badge 0.2, so a ring 0.06 wide stays
    // empty around the badge.
    return stroked(page, s).subtracted(compoundDisc(s, 0.74, 0.74, 0.26)).united(badge);
}

QPainterPath compoundFolderWithPlus(qreal s) {
    QPainterPath folder;
    folder.moveTo(s * 0.56, s * 0.8);
    folder.lineTo(s * 0.08, s * 0.8);
    folder.lineTo(s * 0.08, s * 0.24);
    folder.lineTo(s * 0.38, s * 0.24);
    folder.lineTo(s * 0.46, s * 0.33);
    folder.lineTo(s * 0.84, s * 0.33);
    folder.lineTo(s * 0.84, s * 0.5);
    QPainterPath plus;
    plus.moveTo(s * 0.78, s * 0.58);
    plus.lineTo(s * 0.78, s * 0.94);
    plus.moveTo(s * 0.6, s * 0.76);
    plus.lineTo(s * 0.96, s * 0.76);
    return stroked(folder, s).united(stroked(plus, s));
}

struct CompoundSymbol {
    std::string_view name;
    QPainterPath (*draw)(qreal);
};

// The array's size has to match its rows: too many do not compile, too few leave entries whose
// `draw` is null.
constexpr std::array<CompoundSymbol, 9> compoundSymbols{{
    {"exclamationmark.shield.fill", compoundShieldExclamation},
    {"checkmark.shield", compoundShieldCheck},
    {"eye.trianglebadge.exclamationmark", compoundEyeWithWarning},
    {"bubble.left.and.bubble.right", compoundTwoBubbles},
    {"square.stack.3d.up", compoundLayeredStack},
    {"arrow.triangle.2.circlepath", compoundTwoCirclingArrows},
    {"wifi.exclamationmark", compoundWifiWarning},
    {"doc.badge.xmark", compoundDocumentWithCross},
    {"folder.badge.plus", compoundFolderWithPlus},
}};

}  // namespace

// Names match exactly, case included. The path is drawn anew on each call, so a caller that only
// needs to know whether the name exists should use `isCompound`.
std::optional<QPainterPath> compoundPath(std::string_view name, qreal size) {
    for (const CompoundSymbol& symbol : compoundSymbols)
        if (symbol.name == name) return symbol.draw(size);
    return std::nullopt;
}

bool isCompound(std::string_view name) {
    for (const CompoundSymbol& symbol : compoundSymbols)
        if (symbol.name == name) return true;
    return false;
}

}  // namespace corvane::cv_symbols
