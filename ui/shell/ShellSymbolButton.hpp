// An icon-only button of the window shell: one symbol drawn in the tint colour in a 28-point square,
// with a help text and a short accessibility label.
#pragma once

#include <QAbstractButton>
#include <string>

namespace corvane {

class ShellSymbolButton : public QAbstractButton {
public:
    ShellSymbolButton(std::string symbol, const QString& help, const QString& label, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {28, 28}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
};

}  // namespace corvane
