/*
 * Turns an optional expert cache into a row of short figures and one spoken text, both derived
 * from the same value in the constructor and in setCache. figures_ keeps the converted strings
 * that heightForWidth measures and paintEvent draws. Those two must use the same font and the same
 * spacing of 16, or the reserved height would not fit the wrapped row.
 */
#include "ui/instruments/CacheStripView.hpp"

#include <QPainter>
#include <cmath>

#include "run-control/snapshot/RunFaultTexts.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVType.hpp"
#include "ui/instruments/InstrumentPainting.hpp"

namespace corvane {

std::vector<std::string> CacheStripView::figures(const std::optional<CacheStrip>& cache) {
    if (!cache) return {};
    auto lines = expertCacheLines(*cache);
    // The one-line states without a count show as an empty row here: the spoken value tells them.
    if (lines.size() == 1 &&
        (lines[0] == "Off" || lines[0] == "Off, no storage loads yet" || lines[0] == "No expert requests yet")) {
        return {};
    }
    return lines;
}

std::string CacheStripView::accessibilitySummary(const std::optional<CacheStrip>& cache) {
    return cache ? expertCacheText(*cache) : "not reported";
}

CacheStripView::CacheStripView(std::optional<CacheStrip> cache, QWidget* parent) : InstrumentView(parent) {
    setAccessibleName(QStringLiteral("expert reuse"));
    cache_ = cache;
    for (const auto& figure : figures(cache_)) figures_.push_back(instrumentText(figure));
    CVAccessibility::setValue(this, instrumentText(accessibilitySummary(cache_)));
}

void CacheStripView::setCache(const std::optional<CacheStrip>& cache) {
    if (cache == cache_) return;
    cache_ = cache;
    std::vector<QString> next;
    for (const auto& figure : figures(cache_)) next.push_back(instrumentText(figure));
    const QString value = instrumentText(accessibilitySummary(cache_));
    // Settled before the figures are compared, because two caches can share an empty row and still
    // be spoken differently, as "Off" and "No expert requests yet" do.
    if (CVAccessibility::value(this) != value) CVAccessibility::setValue(this, value);
    if (next == figures_) return;
    // Measured while figures_ still holds the old row, so the layout is asked for a new height
    // only when the wrapping changes it.
    const int before = heightForWidth(width());
    figures_ = std::move(next);
    if (heightForWidth(width()) != before) updateGeometry();
    update();
}

int CacheStripView::heightForWidth(int width) const {
    return static_cast<int>(std::ceil(InstrumentFigures{figures_, 16}.heightForWidth(CVType::figureSmall(), width)));
}

void CacheStripView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    InstrumentFigures{figures_, 16}.paint(painter, this, CVType::figureSmall(), CVColor::inkTertiary, rect());
}

}  // namespace corvane
