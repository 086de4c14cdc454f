/*
 * Draws the icon with every measure a fraction of the requested size, then writes one PNG per
 * listed size into the theme tree, stopping at the first failure and leaving the sizes already
 * written.
 */
#include "ui/shell/AppIcon.hpp"

#include <QDir>
#include <QFile>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace corvane {

QImage drawAppIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    const QRectF tile(s * 0.06, s * 0.06, s * 0.88, s * 0.88);
    QLinearGradient fill(tile.topLeft(), tile.bottomRight());
    fill.setColorAt(0, QColor(0x2A62C9));
    fill.setColorAt(1, QColor(0x1B6D80));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(tile, s * 0.2, s * 0.2);
    // An open ring (the letter's shape) around three stacked bars: layers streamed through memory.
    QPen ring(QColor(0xF7F8FA), std::max(1.0, s * 0.09), Qt::SolidLine, Qt::RoundCap);
    painter.setPen(ring);
    painter.setBrush(Qt::NoBrush);
    const QRectF arc(s * 0.24, s * 0.24, s * 0.52, s * 0.52);
    // Angles are in sixteenths of a degree, counter-clockwise from three o'clock: from 40 through
    // 280 to 320, leaving an 80 degree gap on the right.
    painter.drawArc(arc, 40 * 16, 280 * 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x7ED0E8));
    for (int bar = 0; bar < 3; ++bar) {
        // Keeps bars at least one pixel high: at size 16 the fraction gives only 0.72.
        const qreal height = std::max(1.0, s * 0.045);
        painter.drawRoundedRect(QRectF(s * 0.42, s * (0.40 + 0.08 * bar), s * 0.2, height), height / 2, height / 2);
    }
    return image;
}

std::optional<QString> writeAppIconTree(const QString& root) {
    for (int size : appIconSizes()) {
        const QString folder = QStringLiteral("%1/hicolor/%2x%2/apps").arg(root).arg(size);
        if (!QDir().mkpath(folder)) return QStringLiteral("cannot create ") + folder;
        const QString file = folder + QStringLiteral("/oxel.tavernicolan.corvane.png");
        const QString partial = file + QStringLiteral(".partial");
        // The format is named because the ".partial" suffix doesn't tell Qt which one to use.
        if (!drawAppIcon(size).save(partial, "PNG")) return QStringLiteral("cannot write ") + partial;
        // QDir::rename does not replace an existing file, so the old icon has to go first.
        QFile::remove(file);
        if (!QDir().rename(partial, file)) return QStringLiteral("cannot write ") + file;
    }
    return std::nullopt;
}

}  // namespace corvane
