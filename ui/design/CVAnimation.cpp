/*
 * Builds easing curves and 0-to-1 animations, and a graphics effect that slides and fades a widget
 * in from above. The effect's state is one presence value over that same range: setPresence()
 * clamps it and asks for a repaint, and draw() turns it into an offset and an opacity.
 */
#include "ui/design/CVAnimation.hpp"

#include <QPainter>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "ui/design/AccessibilitySettings.hpp"

namespace corvane {

namespace {

QEasingCurve cubicBezierCurve(QPointF first, QPointF second) {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(first, second, QPointF(1, 1));
    return curve;
}

}  // namespace

QEasingCurve CVAnimation::easeOut() { return cubicBezierCurve(QPointF(0, 0), QPointF(0.58, 1)); }

QEasingCurve CVAnimation::easeInOut() { return cubicBezierCurve(QPointF(0.42, 0), QPointF(0.58, 1)); }

bool CVAnimation::allowed() { return !AccessibilitySettings::shared()->reduceMotion(); }

QVariantAnimation* CVAnimation::make(QObject* owner, double seconds, const QEasingCurve& curve) {
    auto* animation = new QVariantAnimation(owner);
    // Rounding keeps a product that lands just below a whole number from losing a millisecond;
    // 0.12 s gives 120.
    animation->setDuration(static_cast<int>(std::lround(seconds * 1000)));
    animation->setEasingCurve(curve);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    return animation;
}

void CVTopMoveFadeEffect::setPresence(qreal presence) {
    presence = std::clamp<qreal>(presence, 0, 1);
    // Compared after clamping, so asking for 1.2 while already at 1 causes no repaint.
    if (presence == presence_) return;
    presence_ = presence;
    update();
}

QRectF CVTopMoveFadeEffect::boundingRectFor(const QRectF& rect) const {
    // The widget may be drawn up to one height above its frame while it moves.
    return rect.adjusted(0, -rect.height(), 0, 0);
}

void CVTopMoveFadeEffect::draw(QPainter* painter) {
    if (presence_ >= 1) {
        drawSource(painter);
        return;
    }
    if (presence_ <= 0) return;
    QPoint offset;
    // NoPad keeps the pixmap to the source's own bounds, without the extra height
    // boundingRectFor() adds.
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    if (pixmap.isNull()) return;
    // At presence 0.25 an 80-pixel-high widget is drawn 60 pixels up, at a quarter of the
    // painter's opacity.
    const qreal rise = (1 - presence_) * sourceBoundingRect(Qt::LogicalCoordinates).height();
    painter->save();
    painter->setOpacity(painter->opacity() * presence_);
    painter->drawPixmap(QPointF(offset) - QPointF(0, rise), pixmap);
    painter->restore();
}

}  // namespace corvane
