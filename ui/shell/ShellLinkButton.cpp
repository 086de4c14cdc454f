/*
 * Lays out and paints a one-line link made of a title and a symbol. sizeHint and paintEvent add up
 * the same parts from the same stored font: padding, text advance, symbolSpacing and symbolSize. A
 * change to one of these sums has to be made in the other too, or the content no longer fits its
 * rectangle.
 */
#include "ui/shell/ShellLinkButton.hpp"

#include <QFontMetrics>
#include <QPainter>

#include "ui/page/PageControls.hpp"
#include "ui/shell/ShellSymbols.hpp"

namespace corvane {

ShellLinkButton::ShellLinkButton(const QString& title, std::string symbol, SymbolSide side, const QFont& font,
                                 CVDynamicColor color, QMargins padding, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), side_(side), font_(font), color_(color), padding_(padding) {
    setText(title);
    setFont(font);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// The small symbol scale: a little under the text's cap height band.
int ShellLinkButton::symbolSize() const { return std::max(8, QFontMetrics(font_).height() * 2 / 3); }

// With a title 60 wide, a font height of 18 and 12 of padding on each side, the symbol is 18 * 2 /
// 3 = 12 and the width 60 + 8 + 12 + 24 = 104.
QSize ShellLinkButton::sizeHint() const {
    const QFontMetrics metrics(font_);
    const int content = metrics.horizontalAdvance(text()) + symbolSpacing + symbolSize();
    return {content + padding_.left() + padding_.right(), metrics.height() + padding_.top() + padding_.bottom()};
}

void ShellLinkButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before both draws, so the symbol and the title fade together when the link is pressed or
    // disabled.
    painter.setOpacity(CVButton::opacity(CVButtonKind::textLink, isEnabled(), isDown()));
    const QColor ink = color_.resolved(this);
    const QRect content = rect().marginsRemoved(padding_);
    const QFontMetrics metrics(font_);
    const int symbol = symbolSize();
    const int textWidth = metrics.horizontalAdvance(text());
    const int symbolX = side_ == SymbolSide::leading ? content.left() : content.left() + textWidth + symbolSpacing;
    const int textX = side_ == SymbolSide::leading ? content.left() + symbol + symbolSpacing : content.left();
    ShellSymbols::paint(painter, symbol_, QRectF(symbolX, content.center().y() - symbol / 2.0 + 0.5, symbol, symbol),
                        ink);
    painter.setFont(font_);
    painter.setPen(ink);
    // QRect::right() is left + width - 1, so the + 1 gives the title the full remaining width.
    painter.drawText(QRect(textX, content.top(), content.right() - textX + 1, content.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, text());
}

}  // namespace corvane
