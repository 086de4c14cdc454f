/*
 * Draws six symbols as line art in a unit square, with y growing downwards, and turns the lines
 * into a filled shape of the wanted size. A name that the design system knows is handed to it
 * before the local drawings are tried. InstrumentSymbolView fills the resulting path and requests
 * it again on each paint, so it stores no path.
 */
#include "ui/instruments/InstrumentSymbols.hpp"

#include <QPainter>
#include <QPainterPathStroker>
#include <array>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVSymbols.hpp"

namespace corvane {

namespace {

// Each name here needs its own branch in path(); without one, has() would say yes while path()
// fell through to the design system.
constexpr std::array<std::string_view, 6> instrumentSymbolNames = {
    "waveform.path.ecg", "hourglass", "waveform.slash", "square.and.arrow.up", "thermometer.medium", "battery.25"};

// Strokes an outline drawn in a unit square into a filled shape of `size`.
QPainterPath instrumentStroked(const QPainterPath& unit, qreal size, qreal width = 0.09) {
    QTransform scale;
    scale.scale(size, size);
    QPainterPathStroker stroker;
    stroker.setWidth(width * size);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(scale.map(unit));
}

QPainterPath instrumentWaveform() {
    QPainterPath path;
    path.moveTo(0.05, 0.55);
    path.lineTo(0.3, 0.55);
    path.lineTo(0.4, 0.25);
    path.lineTo(0.52, 0.8);
    path.lineTo(0.62, 0.45);
    path.lineTo(0.7, 0.55);
    path.lineTo(0.95, 0.55);
    return path;
}

}  // namespace

bool InstrumentSymbols::has(std::string_view name) {
    for (const auto known : instrumentSymbolNames) {
        if (known == name) return true;
    }
    return CVSymbols::has(name);
}

QPainterPath InstrumentSymbols::path(std::string_view name, qreal size) {
    if (CVSymbols::has(name)) return CVSymbols::path(name, size);
    QPainterPath unit;
    if (name == "waveform.path.ecg") {
        unit = instrumentWaveform();
    } else if (name == "waveform.slash") {
        unit = instrumentWaveform();
        // Starts a new subpath, so the slash is not joined to the end of the waveform.
        unit.moveTo(0.15, 0.1);
        unit.lineTo(0.85, 0.9);
    } else if (name == "hourglass") {
        unit.moveTo(0.25, 0.08);
        unit.lineTo(0.75, 0.08);
        unit.lineTo(0.25, 0.92);
        unit.lineTo(0.75, 0.92);
        // Closing adds the second diagonal, from bottom right to top left, which crosses the first
        // at (0.5, 0.5).
        unit.closeSubpath();
    } else if (name == "square.and.arrow.up") {
        unit.moveTo(0.35, 0.4);
        unit.lineTo(0.2, 0.4);
        unit.lineTo(0.2, 0.92);
        unit.lineTo(0.8, 0.92);
        unit.lineTo(0.8, 0.4);
        unit.lineTo(0.65, 0.4);
        unit.moveTo(0.5, 0.62);
        unit.lineTo(0.5, 0.06);
        unit.moveTo(0.33, 0.22);
        unit.lineTo(0.5, 0.06);
        unit.lineTo(0.67, 0.22);
    } else if (name == "thermometer.medium") {
        unit.addEllipse(QPointF(0.5, 0.75), 0.16, 0.16);
        // The stem starts at 0.6, just inside the bulb's top edge at 0.75 - 0.16 = 0.59, so the
        // strokes meet.
        unit.moveTo(0.5, 0.6);
        unit.lineTo(0.5, 0.1);
    } else if (name == "battery.25") {
        unit.addRoundedRect(QRectF(0.08, 0.3, 0.76, 0.4), 0.08, 0.08);
        unit.moveTo(0.92, 0.42);
        unit.lineTo(0.92, 0.58);
        unit.moveTo(0.18, 0.5);
        unit.lineTo(0.3, 0.5);
    } else {
        return CVSymbols::path(name, size);
    }
    return instrumentStroked(unit, size);
}

InstrumentSymbolView::InstrumentSymbolView(std::string name, int size, CVDynamicColor color, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), size_(size), color_(color) {
    setFixedSize(size, size);
    CVAccessibility::hide(this);
}

void InstrumentSymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(InstrumentSymbols::path(name_, size_), color_.resolved(this));
}

}  // namespace corvane
