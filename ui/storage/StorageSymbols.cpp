#include "ui/storage/StorageSymbols.hpp"

#include <QPainter>
#include <QPainterPathStroker>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVSymbols.hpp"

namespace corvane {

namespace {

QPainterPath storageStroked(const QPainterPath& lines, qreal size) {
    QPainterPathStroker stroker;
    stroker.setWidth(0.08 * size);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(lines);
}

// A drive's case: a rounded box across the lower middle with a light at its right.
QPainterPath storageDriveCase(qreal s) {
    QPainterPath lines;
    lines.addRoundedRect(QRectF(s * 0.1, s * 0.32, s * 0.8, s * 0.4), s * 0.08, s * 0.08);
    QPainterPath out = storageStroked(lines, s);
    out.addEllipse(QPointF(s * 0.75, s * 0.52), s * 0.05, s * 0.05);
    return out;
}

// The cross of "externaldrive.badge.xmark", at the drive's lower right.
QPainterPath storageCrossBadge(qreal s) {
    QPainterPath lines;
    const QPointF c(s * 0.78, s * 0.78);
    const qreal r = s * 0.1;
    lines.moveTo(c + QPointF(-r, -r));
    lines.lineTo(c + QPointF(r, r));
    lines.moveTo(c + QPointF(r, -r));
    lines.lineTo(c + QPointF(-r, r));
    return storageStroked(lines, s);
}

}  // namespace

bool StorageSymbols::has(const std::string& name) {
    return name == "internaldrive" || name == "externaldrive" || name == "externaldrive.badge.xmark" ||
           CVSymbols::has(name);
}

QPainterPath StorageSymbols::path(const std::string& name, qreal s) {
    if (name == "internaldrive") return storageDriveCase(s);
    if (name == "externaldrive" || name == "externaldrive.badge.xmark") {
        QPainterPath out = storageDriveCase(s);
        QPainterPath cable;
        cable.moveTo(s * 0.3, s * 0.32);
        cable.lineTo(s * 0.3, s * 0.16);
        out = out.united(storageStroked(cable, s));
        if (name == "externaldrive.badge.xmark") out = out.united(storageCrossBadge(s));
        return out;
    }
    return CVSymbols::path(name, s);
}

StorageSymbolView::StorageSymbolView(std::string name, int size, CVDynamicColor color, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), size_(size), color_(color) {
    setFixedSize(size, size);
    CVAccessibility::hide(this);
}

void StorageSymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(StorageSymbols::path(name_, size_), color_.resolved(this));
}

}  // namespace corvane
