/*
 * Turns a telemetry sample into a gauge value and paints it. BudgetGauge::from() takes the
 * sample's figures, and the value's other methods derive texts, breach and bar geometry from them
 * without further input. BudgetGaugeView keeps one gauge; setGauge() replaces it and refreshes
 * chip, accessibility texts, height and painting. heightForWidth() and paintEvent() walk the same
 * vertical layout and must change together, as must sizeHint() and paintEvent() of the
 * placeholder.
 */
#include "ui/instruments/BudgetGauge.hpp"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "display-text/CVFormat.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVType.hpp"
#include "ui/instruments/InstrumentPainting.hpp"
#include "ui/kit/StatusChip.hpp"

namespace corvane {

namespace {

constexpr double gaugeSpacing = 8;
constexpr double gaugeBarHeight = 18;

std::string gaugeBytes(std::uint64_t bytes) { return CVFormat::bytes(bytes); }

std::vector<QString> gaugeTexts(const std::vector<std::string>& texts) {
    std::vector<QString> out;
    for (const auto& text : texts) out.push_back(instrumentText(text));
    return out;
}

}  // namespace

// With a known entry footprint the gauge shows what the run added: 900 now and 300 at entry give
// 600. A footprint below the entry value gives 0, since the unsigned subtraction would wrap.
BudgetGauge BudgetGauge::from(const RunTelemetry& telemetry, bool latchedBreach) {
    BudgetGauge gauge;
    const bool terminal = telemetry.generationStage == RunGenerationStage::terminal;
    if (telemetry.entryFootprintBytes) {
        gauge.footprintBytes = telemetry.footprintBytes >= *telemetry.entryFootprintBytes
                                   ? telemetry.footprintBytes - *telemetry.entryFootprintBytes
                                   : 0;
    } else {
        gauge.footprintBytes = telemetry.footprintBytes;
    }
    gauge.peakBytes = telemetry.peakFootprintBytes;
    gauge.declaredBudgetBytes = telemetry.declaredBudgetBytes;
    // Without an entry footprint, a running sample's main figure already is the process total, so
    // processBytes stays empty and no second row repeats it.
    if (telemetry.entryFootprintBytes || terminal) gauge.processBytes = telemetry.footprintBytes;
    gauge.entryFootprintBytes = telemetry.entryFootprintBytes;
    gauge.latchedBreach = latchedBreach;
    gauge.isTerminalSample = terminal;
    return gauge;
}

// A latched breach holds even if this sample's peak fits the budget, so the gauge can be breached
// and still report spare bytes. A peak equal to the budget is no breach.
bool BudgetGauge::breached() const { return latchedBreach || declaredBudgetBytes < peakBytes; }

// Measured from the peak, not the current footprint, and clamped against unsigned wrap: budget 100
// and peak 80 leave 20, peak 120 leaves 0.
std::uint64_t BudgetGauge::spareBytes() const {
    return declaredBudgetBytes >= peakBytes ? declaredBudgetBytes - peakBytes : 0;
}

std::string BudgetGauge::title() const { return entryFootprintBytes ? "Footprint added" : "Footprint"; }

// A terminal sample drops the current footprint and leads with the peak, the same value geometry()
// then uses for the fill.
std::vector<std::string> BudgetGauge::primaryFigures() const {
    if (isTerminalSample) {
        return {"peak " + gaugeBytes(peakBytes) + " of " + gaugeBytes(declaredBudgetBytes),
                gaugeBytes(spareBytes()) + " spare"};
    }
    return {gaugeBytes(footprintBytes) + " of " + gaugeBytes(declaredBudgetBytes), "peak " + gaugeBytes(peakBytes),
            gaugeBytes(spareBytes()) + " spare"};
}

std::vector<std::string> BudgetGauge::secondaryFigures() const {
    if (!processBytes) return {};
    if (isTerminalSample) {
        std::vector<std::string> figures{"Process " + gaugeBytes(*processBytes) + " after the run"};
        if (entryFootprintBytes) figures.push_back(gaugeBytes(*entryFootprintBytes) + " before this run");
        return figures;
    }
    // Both optionals are dereferenced below. Gauges made by from() have both here, but the fields
    // are public and can be set otherwise.
    if (!entryFootprintBytes) return {};
    return {"Process " + gaugeBytes(*processBytes), gaugeBytes(*entryFootprintBytes) + " before this run"};
}

std::string BudgetGauge::accessibilityLabel() const {
    return entryFootprintBytes ? "footprint added by this run, against stated budget"
                               : "footprint against stated budget";
}

// Follows the same cases as the figure rows, then puts the breach into words, because the bar
// shows it only by colour.
std::string BudgetGauge::accessibilityValue() const {
    std::string text;
    if (isTerminalSample) {
        text = "peak " + gaugeBytes(peakBytes) + " of " + gaugeBytes(declaredBudgetBytes) + " stated, " +
               gaugeBytes(spareBytes()) + " spare";
        if (processBytes) {
            text += ", the process holds " + gaugeBytes(*processBytes) + " after the run";
            if (entryFootprintBytes) text += " and held " + gaugeBytes(*entryFootprintBytes) + " before it began";
        }
    } else {
        text = gaugeBytes(footprintBytes) + " of " + gaugeBytes(declaredBudgetBytes) + " stated, peak " +
               gaugeBytes(peakBytes) + ", " + gaugeBytes(spareBytes()) + " spare";
        if (processBytes && entryFootprintBytes) {
            text += ", the process holds " + gaugeBytes(*processBytes) + " of which " +
                    gaugeBytes(*entryFootprintBytes) + " was already held before this run";
        }
    }
    if (breached()) text += ", the stated budget was exceeded";
    return text;
}

// Maps bytes to points on a scale that ends at the larger of budget and peak, so both markers fit.
// Width 200, budget 100, peak 50 and footprint 25 give a fill of 50, a peak marker at 99 and a
// budget marker at 199. With a peak of 200 the budget marker moves to 99.
BudgetGauge::Geometry BudgetGauge::geometry(double width) const {
    const double w = instrumentExtent(width);
    // The floor of 1 keeps the divisions below defined when budget and peak are both 0.
    const std::uint64_t scaleBytes = std::max<std::uint64_t>(std::max(declaredBudgetBytes, peakBytes), 1);
    const auto scale = static_cast<double>(scaleBytes);
    const auto current = static_cast<double>(isTerminalSample ? peakBytes : footprintBytes);
    const double fill = w * std::min(current / scale, 1.0);
    const double peak = w * static_cast<double>(peakBytes) / scale;
    const double budget = w * static_cast<double>(declaredBudgetBytes) / scale;
    // One point to the left centres the 2-point peak marker on its value and ends the 1-point
    // budget marker exactly on its own, so that it stays inside the bar at full width. The clamp
    // keeps markers near zero from starting left of the bar.
    return {std::max(fill, 0.0), std::max(peak - 1, 0.0), std::max(budget - 1, 0.0)};
}

BudgetGaugeView::BudgetGaugeView(QWidget* parent) : InstrumentView(parent) {
    chip_ = new StatusChip(QStringLiteral("budget not held"), StatusChipTone::refuse, std::nullopt, this);
    chip_->hide();
    // Set here from the default gauge, because setGauge() returns early when handed an equal one.
    setAccessibleName(instrumentText(gauge_.accessibilityLabel()));
    CVAccessibility::setValue(this, instrumentText(gauge_.accessibilityValue()));
}

// Reads the chip's own hidden flag; isVisible() would also be false whenever the parent is not on
// screen.
bool BudgetGaugeView::showsBreachChip() const { return !chip_->isHidden(); }

void BudgetGaugeView::setGauge(const BudgetGauge& gauge) {
    if (gauge == gauge_) return;
    // Must be measured before gauge_ is replaced, since the figures decide how many rows there
    // are. Layout is then asked to run again only if the height really changed.
    const int before = heightForWidth(width());
    gauge_ = gauge;
    chip_->setVisible(gauge_.breached());
    const QString label = instrumentText(gauge_.accessibilityLabel());
    if (accessibleName() != label) setAccessibleName(label);
    const QString value = instrumentText(gauge_.accessibilityValue());
    if (CVAccessibility::value(this) != value) CVAccessibility::setValue(this, value);
    if (heightForWidth(width()) != before) updateGeometry();
    update();
}

// Counts the chip's height even while it is hidden, so the bar does not move when a breach
// appears.
double BudgetGaugeView::headerHeight() const {
    return std::max(instrumentTextSize(instrumentEyebrowFont(), QStringLiteral("F")).height(),
                    static_cast<double>(chip_->sizeHint().height()));
}

int BudgetGaugeView::heightForWidth(int width) const {
    double height = headerHeight() + gaugeSpacing + gaugeBarHeight + gaugeSpacing;
    height += InstrumentFigures{gaugeTexts(gauge_.primaryFigures()), 16}.heightForWidth(CVType::figureSmall(), width);
    const auto secondary = gauge_.secondaryFigures();
    if (!secondary.empty()) {
        height +=
            gaugeSpacing + InstrumentFigures{gaugeTexts(secondary), 16}.heightForWidth(CVType::figureSmall(), width);
    }
    return static_cast<int>(std::ceil(height));
}

// The position depends only on the widget's width and the chip's size hint, so showing the chip
// later needs no new placement.
void BudgetGaugeView::resizeEvent(QResizeEvent*) {
    const QSize chip = chip_->sizeHint();
    chip_->setGeometry(width() - chip.width(), static_cast<int>((headerHeight() - chip.height()) / 2), chip.width(),
                       chip.height());
}

void BudgetGaugeView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    const double header = headerHeight();
    const QString title = instrumentText(gauge_.title());
    const auto titleSize = instrumentTextSize(instrumentEyebrowFont(), title);
    paintInstrumentText(painter, this, instrumentEyebrowFont(), CVColor::inkTertiary,
                        {0, (header - titleSize.height()) / 2}, title);
    const bool breached = gauge_.breached();
    const QRectF bar(0, header + gaugeSpacing, w, gaugeBarHeight);
    const auto geometry = gauge_.geometry(w);
    // The clip rounds the ends of fill and markers along with the track. It must be lifted again
    // before the figures are drawn below the bar.
    painter.save();
    painter.setClipPath(roundedPath(bar, 3));
    painter.fillRect(bar, CVColor::track.resolved(this));
    fillInstrumentRect(painter, QRectF(0, bar.top(), geometry.fillWidth, bar.height()),
                       (breached ? CVColor::danger : CVColor::accent).resolved(this));
    fillInstrumentRect(painter, QRectF(geometry.peakMarkerX, bar.top(), 2, bar.height()), CVColor::ink.resolved(this));
    // Drawn last, so the budget line stays visible where it meets the peak marker.
    fillInstrumentRect(painter, QRectF(geometry.budgetMarkerX, bar.top(), 1, bar.height()),
                       (breached ? CVColor::danger : CVColor::inkTertiary).resolved(this));
    painter.restore();
    double y = bar.bottom() + gaugeSpacing;
    // paint() returns the height to advance by, which places the second row below the first
    // however it wrapped.
    y += InstrumentFigures{gaugeTexts(gauge_.primaryFigures()), 16}.paint(
        painter, this, CVType::figureSmall(), breached ? CVColor::danger : CVColor::inkSecondary,
        QRectF(0, y, w, height()));
    const auto secondary = gauge_.secondaryFigures();
    if (!secondary.empty()) {
        InstrumentFigures{gaugeTexts(secondary), 16}.paint(painter, this, CVType::figureSmall(), CVColor::inkTertiary,
                                                           QRectF(0, y + gaugeSpacing, w, height()));
    }
}

std::string budgetPlaceholderLine(const std::optional<RunAcceptance>& acceptance) {
    return acceptance ? "Budget " + CVFormat::bytes(acceptance->declaredBudgetBytes) : "Not reported";
}

BudgetGaugePlaceholder::BudgetGaugePlaceholder(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("footprint against stated budget"));
    CVAccessibility::setValue(this, QStringLiteral("not reported"));
    line_ = instrumentText(budgetPlaceholderLine(std::nullopt));
}

void BudgetGaugePlaceholder::setAcceptance(const std::optional<RunAcceptance>& acceptance) {
    const QString line = instrumentText(budgetPlaceholderLine(acceptance));
    if (line == line_) return;
    line_ = line;
    update();
}

// Adds three line heights and two gaps, matching the steps in paintEvent(). The budget line's text
// plays no part, so setAcceptance() only has to repaint.
QSize BudgetGaugePlaceholder::sizeHint() const {
    const double height = instrumentTextSize(instrumentEyebrowFont(), QStringLiteral("F")).height() + gaugeSpacing +
                          instrumentTextSize(CVType::figure(), QStringLiteral("F")).height() + gaugeSpacing +
                          instrumentTextSize(CVType::figureSmall(), QStringLiteral("F")).height();
    return {160, static_cast<int>(std::ceil(height))};
}

void BudgetGaugePlaceholder::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    double y = 0;
    paintInstrumentText(painter, this, instrumentEyebrowFont(), CVColor::inkTertiary, {0, y},
                        QStringLiteral("Footprint"));
    y += instrumentTextSize(instrumentEyebrowFont(), QStringLiteral("F")).height() + gaugeSpacing;
    paintInstrumentText(painter, this, CVType::figure(), CVColor::ink, {0, y}, QString::fromUtf8("\u2014"));
    y += instrumentTextSize(CVType::figure(), QStringLiteral("F")).height() + gaugeSpacing;
    paintInstrumentText(painter, this, CVType::figureSmall(), CVColor::inkTertiary, {0, y}, line_);
}

}  // namespace corvane
