// The timing curves of the design system's animations, the move-and-fade that cards enter and
// leave with, and the one check of the reduce-motion setting every animated view makes.
#pragma once

#include <QEasingCurve>
#include <QGraphicsEffect>

class QVariantAnimation;

namespace corvane {

struct CVAnimation {
    // The platform's ease-out timing curve: the cubic Bézier (0, 0) (0.58, 1).
    static QEasingCurve easeOut();
    // The platform's ease-in-out timing curve: the cubic Bézier (0.42, 0) (0.58, 1).
    static QEasingCurve easeInOut();
    // Whether views animate now: false while the shared accessibility settings ask to reduce motion.
    static bool allowed();
    // An animation of 0..1 owned by `owner`, lasting `seconds` along `curve` (not started).
    static QVariantAnimation* make(QObject* owner, double seconds, const QEasingCurve& curve);
};

// Draws its widget moved up by (1 − presence) of the widget's height and at `presence` opacity: at 1
// the widget is in place and opaque, at 0 it sits wholly above its frame and is invisible.
class CVTopMoveFadeEffect : public QGraphicsEffect {
public:
    explicit CVTopMoveFadeEffect(QObject* parent = nullptr) : QGraphicsEffect(parent) {}
    qreal presence() const { return presence_; }
    void setPresence(qreal presence);

protected:
    QRectF boundingRectFor(const QRectF& rect) const override;
    void draw(QPainter* painter) override;

private:
    qreal presence_ = 1;
};

}  // namespace corvane
