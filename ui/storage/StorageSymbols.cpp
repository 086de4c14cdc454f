/*
 * Turns a symbol name into a filled outline and paints it in a fixed square widget. One name is
 * composed here, by uniting the catalog's drive with a stroked cross; the others go to
 * CatalogSymbols unchanged. The widget keeps only the name, size and color, and asks for the
 * outline and the resolved color again at each paint.
 */
#include "ui/storage/StorageSymbols.hpp"

#include <QPainter>
#include <QPainterPathStroker>

#include "ui/catalog/CatalogSymbols.hpp"
#include "ui/design/CVAccessibility.hpp"

namespace corvane {

namespace {

// The painter fills paths, and a bare line has no area to fill, so the lines become the closed
// outline of their pen stroke.
QPainterPath storageStroked(const QPainterPath& lines, qreal size) {
    QPainterPathStroker stroker;
    stroker.setWidth(0.08 * size);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(lines);
}

// The cross of "externaldrive.badge.xmark", at the drive's lower right.
QPainterPath storageCrossBadge(qreal s) {
    QPainterPath lines;
    // At size 100 the cross runs from 68 to 88 on both axes, and its stroke reaches 4 further, to
    // 92, inside the square.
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
    return name == "externaldrive.badge.xmark" || CatalogSymbols::has(name);
}

QPainterPath StorageSymbols::path(const std::string& name, qreal s) {
    if (name == "externaldrive.badge.xmark")
        return CatalogSymbols::path("externaldrive", s).united(storageCrossBadge(s));
    return CatalogSymbols::path(name, s);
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
