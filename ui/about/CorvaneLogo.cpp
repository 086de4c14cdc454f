#include "ui/about/CorvaneLogo.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace corvane {

QImage CorvaneLogo::image(int size, qreal devicePixelRatio) {
    const int pixels = std::max(1, static_cast<int>(std::lround(size * devicePixelRatio)));
    QImage out(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    out.setDevicePixelRatio(devicePixelRatio);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // A deep teal square, lighter towards its top.
    QLinearGradient ground(0, 0, 0, s);
    ground.setColorAt(0, QColor(0x2B, 0x8C, 0xA3));
    ground.setColorAt(1, QColor(0x12, 0x3F, 0x52));
    painter.fillRect(QRectF(0, 0, s, s), ground);
    // An open ring (the "C"), its gap towards the trailing side.
    QPen ring(QColor(0xF2, 0xF6, 0xF8), s * 0.11, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(ring);
    painter.drawArc(QRectF(s * 0.2, s * 0.2, s * 0.6, s * 0.6), 40 * 16, 280 * 16);
    // Three falling bars through the gap: weights streaming in.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x7E, 0xD0, 0xE8));
    for (int i = 0; i < 3; ++i) {
        const qreal y = s * (0.36 + 0.12 * i);
        const qreal x = s * (0.5 + 0.06 * i);
        painter.drawRoundedRect(QRectF(x, y, s * 0.3 - s * 0.06 * i, s * 0.06), s * 0.03, s * 0.03);
    }
    painter.end();
    return out;
}

}  // namespace corvane
