/*
 * Builds catalog symbols as fillable shapes scaled to a requested size and paints them in one
 * colour. Lookups ask the design system first and fall back to the shapes here, which are laid out
 * in fractions of a square with its origin at the top left. Line drawings go through a stroker, so
 * `paint` needs a single fill for outlined and solid symbols alike. The widget resolves its colour
 * at each paint and leaves the drawing to `paint`.
 */
#include "ui/catalog/CatalogSymbols.hpp"

#include <QPainter>
#include <QPainterPathStroker>
#include <array>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVSymbols.hpp"

namespace corvane {

namespace {

constexpr qreal catalogSymbolStroke = 0.09;

// Returns the area the pen would cover, not the line itself, because symbols are filled. `size`
// only sets the stroke width, so a caller can pass less than the drawing's own size for thinner
// lines.
QPainterPath catalogStroked(const QPainterPath& lines, qreal size, bool dashed = false) {
    QPainterPathStroker stroker;
    stroker.setWidth(catalogSymbolStroke * size);
    stroker.setCapStyle(dashed ? Qt::FlatCap : Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    // Dash lengths count in stroke widths: at size 24 a dash is about 3.5 pixels and a gap about
    // 2.6. Round caps would eat into the gaps, hence the flat ones above.
    if (dashed) stroker.setDashPattern({1.6, 1.2});
    return stroker.createStroke(lines);
}

// An isometric cube: the outline hexagon and the three inner edges meeting in the middle.
QPainterPath cubeOutline(qreal s) {
    QPainterPath hexagon;
    hexagon.moveTo(s * 0.5, s * 0.08);
    hexagon.lineTo(s * 0.88, s * 0.29);
    hexagon.lineTo(s * 0.88, s * 0.71);
    hexagon.lineTo(s * 0.5, s * 0.92);
    hexagon.lineTo(s * 0.12, s * 0.71);
    hexagon.lineTo(s * 0.12, s * 0.29);
    hexagon.closeSubpath();
    return hexagon;
}

QPainterPath cubeEdges(qreal s) {
    QPainterPath edges;
    edges.moveTo(s * 0.12, s * 0.29);
    edges.lineTo(s * 0.5, s * 0.5);
    edges.lineTo(s * 0.88, s * 0.29);
    edges.moveTo(s * 0.5, s * 0.5);
    edges.lineTo(s * 0.5, s * 0.92);
    return edges;
}

QPainterPath drive(qreal s, bool external) {
    QPainterPath body;
    body.addRoundedRect(QRectF(s * 0.08, s * 0.32, s * 0.84, s * 0.4), s * 0.1, s * 0.1);
    // The handle stays an open subpath that starts and ends on the body's top edge, so stroking
    // draws only its three outer sides.
    if (external) {
        body.moveTo(s * 0.42, s * 0.32);
        body.lineTo(s * 0.42, s * 0.2);
        body.lineTo(s * 0.58, s * 0.2);
        body.lineTo(s * 0.58, s * 0.32);
    }
    return body;
}

QPainterPath driveLight(qreal s) {
    QPainterPath light;
    light.addEllipse(QPointF(s * 0.74, s * 0.52), s * 0.06, s * 0.06);
    return light;
}

// Each name here needs a branch in `path`; without one, `has` would report a symbol that `path`
// merely hands on to the design system.
constexpr std::array<std::string_view, 8> catalogKnownSymbols = {
    "cube",          "cube.fill",          "cube.transparent", "shippingbox",
    "internaldrive", "internaldrive.fill", "externaldrive",    "externaldrive.fill"};

}  // namespace

bool CatalogSymbols::has(std::string_view name) {
    if (CVSymbols::has(name)) return true;
    for (const auto known : catalogKnownSymbols)
        if (known == name) return true;
    return false;
}

QPainterPath CatalogSymbols::path(std::string_view name, qreal s) {
    if (CVSymbols::has(name)) return CVSymbols::path(name, s);
    if (name == "cube") return catalogStroked(cubeOutline(s), s).united(catalogStroked(cubeEdges(s), s));
    // Cuts the inner edges out of the solid hexagon, with lines at 80% of the usual width.
    if (name == "cube.fill") return cubeOutline(s).subtracted(catalogStroked(cubeEdges(s), s * 0.8));
    if (name == "cube.transparent")
        return catalogStroked(cubeOutline(s), s, true).united(catalogStroked(cubeEdges(s), s, true));
    if (name == "shippingbox") {
        QPainterPath lines;
        lines.addRoundedRect(QRectF(s * 0.12, s * 0.3, s * 0.76, s * 0.56), s * 0.06, s * 0.06);
        lines.moveTo(s * 0.12, s * 0.3);
        lines.lineTo(s * 0.24, s * 0.12);
        lines.lineTo(s * 0.76, s * 0.12);
        lines.lineTo(s * 0.88, s * 0.3);
        lines.moveTo(s * 0.5, s * 0.12);
        lines.lineTo(s * 0.5, s * 0.48);
        return catalogStroked(lines, s);
    }
    if (name == "internaldrive" || name == "externaldrive")
        return catalogStroked(drive(s, name == "externaldrive"), s).united(driveLight(s));
    if (name == "internaldrive.fill" || name == "externaldrive.fill") {
        const bool external = name == "externaldrive.fill";
        QPainterPath filled;
        filled.addRoundedRect(QRectF(s * 0.08, s * 0.32, s * 0.84, s * 0.4), s * 0.1, s * 0.1);
        // The handle reaches 0.02 into the body (0.2 + 0.14 against a top edge at 0.32).
        // `simplified` then merges the overlap, which the default odd-even fill would leave as a
        // hole.
        if (external) filled.addRect(QRectF(s * 0.42, s * 0.2, s * 0.16, s * 0.14));
        return filled.simplified().subtracted(driveLight(s));
    }
    // Names unknown to both sets end here, so the design system decides what they draw.
    return CVSymbols::path(name, s);
}

void CatalogSymbols::paint(QPainter& painter, std::string_view name, const QRectF& square, const QColor& color) {
    const qreal size = std::min(square.width(), square.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // A 40 by 24 rectangle gives size 24 and a shift of 8 to the right, which centres the symbol.
    painter.translate(square.center() - QPointF(size / 2, size / 2));
    painter.fillPath(path(name, size), color);
    painter.restore();
}

CatalogSymbolView::CatalogSymbolView(std::string name, int size, CVDynamicColor color, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), color_(color) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    CVAccessibility::hide(this);
}

void CatalogSymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    CatalogSymbols::paint(painter, name_, QRectF(rect()), color_.resolved(this));
}

}  // namespace corvane
