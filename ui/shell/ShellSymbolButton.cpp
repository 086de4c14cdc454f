/*
 * Paints one named symbol in a fixed square button, in the tint when enabled and in a fainter ink
 * when disabled.
 */
#include "ui/shell/ShellSymbolButton.hpp"

#include <QPainter>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/shell/ShellSymbols.hpp"

namespace corvane {

ShellSymbolButton::ShellSymbolButton(std::string symbol, const QString& help, const QString& label, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)) {
    setFixedSize(28, 28);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setToolTip(help);
    // The button has no text, so this label is what names it to assistive technologies.
    CVAccessibility::setLabel(this, label);
}

void ShellSymbolButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const CVDynamicColor color = isEnabled() ? CVColor::interactive : CVColor::inkTertiary;
    // 5 + 18 + 5 = 28 centres the symbol.
    ShellSymbols::paint(painter, symbol_, QRectF(5, 5, 18, 18), color.resolved(this));
}

}  // namespace corvane
