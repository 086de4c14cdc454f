/*
 * Turns a symbol name into a fillable outline and paints it. Three names are drawn here from
 * fractions of the square's side, and other names go to CatalogSymbols. Line drawings pass through
 * a stroker that turns them into outlines, so paint can fill each path in the same way.
 */
#include "ui/shell/ShellSymbols.hpp"

#include <QPainter>
#include <QPainterPathStroker>
#include <cmath>

#include "ui/catalog/CatalogSymbols.hpp"
#include "ui/design/CVAccessibility.hpp"

namespace corvane {
namespace {

QPainterPath shellStroked(const QPainterPath& lines, qreal size) {
    QPainterPathStroker stroker;
    // The stroke is 8.5% of the side but at least 1.2: a side of 16 gives 1.36, while 12 would
    // give 1.02 and is raised to 1.2.
    stroker.setWidth(std::max<qreal>(1.2, size * 0.085));
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(lines).simplified();
}

}  // namespace

bool ShellSymbols::has(std::string_view name) {
    // These names must match the branches of path below.
    return name == "square.and.pencil" || name == "gearshape" || name == "slider.horizontal.3" ||
           CatalogSymbols::has(name);
}

QPainterPath ShellSymbols::path(std::string_view name, qreal s) {
    QPainterPath lines;
    if (name == "square.and.pencil") {
        // An open square with a pencil leaning into its top-right corner.
        lines.moveTo(s * 0.55, s * 0.18);
        lines.lineTo(s * 0.18, s * 0.18);
        lines.lineTo(s * 0.18, s * 0.82);
        lines.lineTo(s * 0.82, s * 0.82);
        lines.lineTo(s * 0.82, s * 0.45);
        lines.moveTo(s * 0.42, s * 0.58);
        lines.lineTo(s * 0.46, s * 0.46);
        lines.lineTo(s * 0.78, s * 0.14);
        lines.lineTo(s * 0.86, s * 0.22);
        lines.lineTo(s * 0.54, s * 0.54);
        lines.closeSubpath();
    } else if (name == "gearshape") {
        // A filled gear of eight teeth with a round hole in its middle.
        const QPointF centre(s * 0.5, s * 0.5);
        QPainterPath gear;
        gear.addEllipse(centre, s * 0.34, s * 0.34);
        for (int tooth = 0; tooth < 8; ++tooth) {
            QPainterPath bar;
            bar.addRoundedRect(QRectF(-s * 0.075, -s * 0.47, s * 0.15, s * 0.2), s * 0.03, s * 0.03);
            // The bar is drawn above the origin, turned, then moved to the centre. At s = 100 it
            // reaches from 27 to 47 out, so it overlaps the disc of radius 34 and shows 13 as a
            // tooth.
            gear = gear.united(QTransform().translate(centre.x(), centre.y()).rotate(tooth * 45.0).map(bar));
        }
        QPainterPath hole;
        hole.addEllipse(centre, s * 0.14, s * 0.14);
        // Already a solid shape, so it skips the stroker, which would leave only its rim.
        return gear.subtracted(hole);
    } else if (name == "slider.horizontal.3") {
        // Each pair is a line's height and its knob's place along it: at s = 100 the first line is
        // at y = 25 with its knob at x = 65.
        for (const auto& [y, knob] : {std::pair{0.25, 0.65}, std::pair{0.5, 0.35}, std::pair{0.75, 0.55}}) {
            lines.moveTo(s * 0.1, s * y);
            lines.lineTo(s * 0.9, s * y);
            lines.addEllipse(QPointF(s * knob, s * y), s * 0.06, s * 0.06);
        }
    } else {
        return CatalogSymbols::path(name, s);
    }
    return shellStroked(lines, s);
}

void ShellSymbols::paint(QPainter& painter, std::string_view name, const QRectF& square, const QColor& color) {
    // A 30 by 18 rectangle gives an 18 square, centred 6 in from the left.
    const qreal size = std::min(square.width(), square.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(square.center() - QPointF(size / 2, size / 2));
    painter.fillPath(path(name, size), color);
    painter.restore();
}

}  // namespace corvane

namespace corvane {

ShellSymbolView::ShellSymbolView(std::string name, int size, CVDynamicColor color, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), color_(color) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    CVAccessibility::hide(this);
}

void ShellSymbolView::setColor(CVDynamicColor color) {
    if (color == color_) return;
    color_ = color;
    update();
}

void ShellSymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    ShellSymbols::paint(painter, name_, QRectF(rect()), color_.resolved(this));
}

}  // namespace corvane
