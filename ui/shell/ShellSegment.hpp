// One segment of the window shell's segmented pickers (the inspector's panel switch, the theme):
// a checkable button whose chosen state reads clearly in both appearances.
#pragma once

#include <QAbstractButton>

namespace corvane {

class ShellSegment : public QAbstractButton {
public:
    explicit ShellSegment(const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace corvane
