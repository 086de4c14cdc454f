// A toggle drawn as a label with a sliding switch at the trailing end; the whole row flips it.
#pragma once

#include <QAbstractButton>

namespace corvane {

class CVSwitchToggle : public QAbstractButton {
public:
    CVSwitchToggle(const QString& label, const QString& name, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // Where the switch's track lies within the row.
    QRectF trackRect() const;
    static QString spokenState(bool on) { return on ? QStringLiteral("on") : QStringLiteral("off"); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void updateAccessibility();
};

}  // namespace corvane
