/*
 * Draws one button class in three looks, with its kind choosing the padding, colors and pressed
 * opacity. The base class tracks the pressed and enabled states, and painting reads them afresh
 * each time. The title is kept as the button's text, which both the size hint and the painting
 * use.
 */
#include "ui/page/PageControls.hpp"

#include <QPainter>

#include "ui/design/CVColor.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

CVButton::CVButton(const QString& title, CVButtonKind kind, CVTextLinkRole role, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), role_(role) {
    setText(title);
    setFont(CVType::pageControl());
    setCursor(Qt::PointingHandCursor);
    // Set once from the title, so a later setText changes the drawn text but not this name; a
    // caller that renames the button has to set both.
    setAccessibleName(title);
}

qreal CVButton::opacity(CVButtonKind kind, bool enabled, bool pressed) {
    // Disabled is tested first and so wins over pressed.
    if (!enabled) return 0.4;
    if (!pressed) return 1.0;
    switch (kind) {
        case CVButtonKind::filled:
            return 0.82;
        case CVButtonKind::outline:
            return 0.7;
        case CVButtonKind::textLink:
            return 0.6;
    }
    return 1.0;
}

// A text 50 px wide and 16 px high gives 74 by 30 for a filled or outline button, and 50 by 22 for
// a link. A taller font raises the height above the minimum.
QSize CVButton::sizeHint() const {
    const int padding = kind_ == CVButtonKind::textLink ? 0 : 12;
    const int minimumHeight = kind_ == CVButtonKind::textLink ? 22 : 30;
    return {fontMetrics().horizontalAdvance(text()) + 2 * padding, std::max(minimumHeight, fontMetrics().height())};
}

void CVButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before any drawing, so background and label fade together.
    painter.setOpacity(opacity(kind_, isEnabled(), isDown()));
    QColor label;
    switch (kind_) {
        case CVButtonKind::filled:
            painter.fillPath(roundedPath(QRectF(rect()), CVRadius::control), CVColor::ink.resolved(this));
            label = CVColor::surface.resolved(this);
            break;
        case CVButtonKind::outline:
            paintCardBackground(painter, QRectF(rect()), CVColor::surfaceRaised.resolved(this),
                                CVColor::hairline.resolved(this), CVRadius::control);
            label = CVColor::ink.resolved(this);
            break;
        case CVButtonKind::textLink:
            // The role matters for text links alone; the other kinds ignore it.
            label = (role_ == CVTextLinkRole::accent  ? CVColor::interactive
                     : role_ == CVTextLinkRole::quiet ? CVColor::inkSecondary
                                                      : CVColor::danger)
                        .resolved(this);
            break;
    }
    painter.setPen(label);
    const Qt::Alignment alignment =
        kind_ == CVButtonKind::textLink ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter;
    painter.drawText(rect(), static_cast<int>(alignment) | Qt::TextSingleLine, text());
}

}  // namespace corvane
