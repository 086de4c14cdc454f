// A toggle drawn as a label with a sliding switch at the trailing end; the whole row flips it.
#pragma once

#include <QAbstractButton>

class QVariantAnimation;

namespace corvane {

class CVSwitchToggle : public QAbstractButton {
public:
    CVSwitchToggle(const QString& label, const QString& name, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // Where the switch's track lies within the row.
    QRectF trackRect() const;
    // Where the knob is drawn now: 0 at the leading end (off), 1 at the trailing end (on), between
    // while a change of the value slides it (0.15 s, ease-out; at once under reduced motion).
    qreal knobPosition() const { return knobPosition_; }
    QRectF knobRect() const;
    // The slide of the knob and the track's tint; not running when no change is being shown.
    const QVariantAnimation* knobAnimation() const { return knobAnimation_; }
    static constexpr double knobAnimationSeconds = 0.15;
    static QString spokenState(bool on) { return on ? QStringLiteral("on") : QStringLiteral("off"); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void checkStateSet() override;
    void nextCheckState() override;

private:
    void updateAccessibility();
    void showValue(bool on);

    qreal knobPosition_ = 0;
    QVariantAnimation* knobAnimation_;
};

}  // namespace corvane
