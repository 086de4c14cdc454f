/*
 * Paints one named symbol in a fixed square widget, turned by the stored angle. Painting first
 * asks for a path drawn here and hands the name to the shared set when that path is empty. The
 * setters only store a value and request a repaint. Path coordinates are fractions of the side, so
 * one drawing serves every size.
 */
#include "ui/chat/ChatSymbol.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVSymbols.hpp"

namespace corvane {

namespace {

QPainterPath chatStroked(const QPainterPath& lines, qreal size) {
    QPainterPathStroker stroker;
    // The pen is 9% of the side but at least 1.2: a side of 10 gets 1.2 instead of 0.9, a side of
    // 20 gets 1.8.
    stroker.setWidth(std::max<qreal>(1.2, size * 0.09));
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(lines);
}

// The symbols the shared set lacks; empty for any other name.
QPainterPath chatOwnSymbol(const std::string& name, qreal s) {
    QPainterPath path;
    if (name == "stop.circle") {
        QPainterPath ring;
        ring.addEllipse(QRectF(s * 0.08, s * 0.08, s * 0.84, s * 0.84));
        path = chatStroked(ring, s);
        // Added after the stroking, so the square is filled solid while the ring stays an outline.
        path.addRect(QRectF(s * 0.36, s * 0.36, s * 0.28, s * 0.28));
    } else if (name == "chevron.down") {
        QPainterPath lines;
        lines.moveTo(s * 0.2, s * 0.38);
        lines.lineTo(s * 0.5, s * 0.64);
        lines.lineTo(s * 0.8, s * 0.38);
        path = chatStroked(lines, s);
    } else if (name == "slider.horizontal.3") {
        QPainterPath lines;
        for (const auto& [y, knob] : {std::pair{0.25, 0.65}, std::pair{0.5, 0.35}, std::pair{0.75, 0.55}}) {
            lines.moveTo(s * 0.1, s * y);
            lines.lineTo(s * 0.9, s * y);
            lines.addEllipse(QPointF(s * knob, s * y), s * 0.06, s * 0.06);
        }
        path = chatStroked(lines, s);
    }
    return path;
}

}  // namespace

ChatSymbol::ChatSymbol(std::string name, int size, CVDynamicColor color, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), size_(size), color_(color) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    CVAccessibility::hide(this);
}

void ChatSymbol::setName(std::string name) {
    name_ = std::move(name);
    update();
}

void ChatSymbol::setRotation(qreal degrees) {
    rotation_ = degrees;
    update();
}

void ChatSymbol::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = std::min(width(), height());
    // Read these from last to first: the square is centred on the origin, turned, then moved to
    // the widget's centre. Another order would swing it about a corner.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(rotation_);
    painter.translate(-s / 2, -s / 2);
    const QColor color = color_.resolved(this);
    const QPainterPath own = chatOwnSymbol(name_, s);
    if (!own.isEmpty()) {
        painter.fillPath(own, color);
    } else {
        CVSymbols::paint(painter, name_, QRectF(0, 0, s, s), color);
    }
}

}  // namespace corvane
