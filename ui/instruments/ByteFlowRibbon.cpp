/*
 * Charts recent model read rates as two stacked lanes, or as one row of bars when reduced motion
 * is on. setSamples() stores samples ordered oldest to newest and refreshes the cached figure,
 * accessibility value and motion setting that layout and painting then use. The static functions
 * compute texts and shapes from samples alone, in coordinates that start at the chart's own top,
 * and paintEvent() moves them into place. The header, chart and legend offsets are repeated in
 * heightForWidth(), place() and paintEvent(), so they have to change together.
 */
#include "ui/instruments/ByteFlowRibbon.hpp"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "display-text/CVFormat.hpp"
#include "ui/design/AccessibilitySettings.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVType.hpp"
#include "ui/instruments/InstrumentPainting.hpp"
#include "ui/kit/HelpTip.hpp"

namespace corvane {

namespace {

constexpr double ribbonSpacing = 4;
constexpr double ribbonLaneGap = 2;
constexpr double ribbonBarGap = 3;
constexpr const char* ribbonHelpText =
    "Shows successful model-weight reads completed into Corvane in fixed half-second windows. Model layers are "
    "shared weights; experts are routed weights. Cached reads count too, so this is comparable process data flow, "
    "not drive or network speed.";

double ribbonTotal(const FlowSample& sample) {
    return instrumentExtent(instrumentExtent(sample.deterministicBytesPerSecond) +
                            instrumentExtent(sample.expertBytesPerSecond));
}

double ribbonLaneRate(const FlowSample& sample, ByteFlowRibbon::Lane lane) {
    return instrumentExtent(lane == ByteFlowRibbon::Lane::modelLayers ? sample.deterministicBytesPerSecond
                                                                      : sample.expertBytesPerSecond);
}

bool ribbonReduceMotion() { return AccessibilitySettings::shared()->reduceMotion(); }

constexpr double legendSwatchWidth = 8;
constexpr double legendSwatchHeight = 3;

}  // namespace

StreamLegend::StreamLegend(QWidget* parent) : QWidget(parent) {
    setAccessibleName(QStringLiteral("legend"));
    CVAccessibility::setValue(this, QStringLiteral("model layers, experts"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize StreamLegend::sizeHint() const {
    const auto layers = instrumentTextSize(CVType::figureSmall(), QStringLiteral("model layers"));
    const auto experts = instrumentTextSize(CVType::figureSmall(), QStringLiteral("experts"));
    // Two swatches each with a 4-point gap, both names, and 12 points between the entries: the
    // same steps paintEvent() takes.
    return {static_cast<int>(std::ceil(2 * (legendSwatchWidth + 4) + layers.width() + 12 + experts.width())),
            static_cast<int>(std::ceil(layers.height()))};
}

void StreamLegend::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double centre = height() / 2.0;
    double x = 0;
    for (const auto& [name, color] : {std::pair{QStringLiteral("model layers"), CVColor::sky},
                                      std::pair{QStringLiteral("experts"), CVColor::experts}}) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color.resolved(this));
        painter.drawPath(
            roundedPath(QRectF(x, centre - legendSwatchHeight / 2, legendSwatchWidth, legendSwatchHeight), 1));
        x += legendSwatchWidth + 4;
        const auto size = instrumentTextSize(CVType::figureSmall(), name);
        paintInstrumentText(painter, this, CVType::figureSmall(), CVColor::inkTertiary, {x, centre - size.height() / 2},
                            name);
        x += size.width() + 12;
    }
}

// The floor of 1 gives callers a valid divisor for empty or all-zero samples.
double ByteFlowRibbon::peakTotalRate(const std::vector<FlowSample>& samples) {
    double peak = 0;
    for (const auto& sample : samples) peak = std::max(peak, ribbonTotal(sample));
    return peak > 1 ? peak : 1;
}

std::string ByteFlowRibbon::accessibilitySummary(const std::vector<FlowSample>& samples) {
    if (samples.empty()) return "not reported";
    const auto& newest = samples.back();
    return "model layers " + CVFormat::byteRate(newest.deterministicBytesPerSecond) + ", routed experts " +
           CVFormat::byteRate(newest.expertBytesPerSecond);
}

std::string ByteFlowRibbon::newestRateText(const std::vector<FlowSample>& samples) {
    if (samples.empty()) return "Not reported";
    return CVFormat::byteRate(samples.back().deterministicBytesPerSecond + samples.back().expertBytesPerSecond);
}

// Outlines one lane as a closed area, from the bottom left corner through one point per sample to
// the bottom right. Both lanes divide by the peak of the combined rate, so their heights can be
// compared. With three samples, width 100, height 20 and peak 10, a rate of 5 in the middle sample
// lands at (50, 10).
QPolygonF ByteFlowRibbon::laneShape(const std::vector<FlowSample>& samples, Lane lane, double width, double height) {
    const double w = instrumentExtent(width);
    const double h = instrumentExtent(height);
    const double peak = peakTotalRate(samples);
    // Taking at least 2 avoids an unsigned wrap for no samples and a division by zero for one; a
    // single sample sits at x = 0 and slopes down to the right corner.
    const auto last = static_cast<double>(std::max<std::size_t>(samples.size(), 2) - 1);
    QPolygonF shape;
    shape.reserve(static_cast<int>(samples.size()) + 2);
    shape << QPointF(0, h);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double share = std::min(ribbonLaneRate(samples[i], lane) / peak, 1.0);
        shape << QPointF(w * static_cast<double>(i) / last, h * (1 - share));
    }
    shape << QPointF(w, h);
    return shape;
}

std::vector<double> ByteFlowRibbon::barMeans(const std::vector<FlowSample>& samples) {
    // Integer division sets the group size, so 12 is not an upper limit on bars: 23 samples give
    // 23 bars, 24 give 12 and 30 give 15.
    const std::size_t group = samples.size() >= 12 ? samples.size() / 12 : 1;
    std::vector<double> means;
    for (std::size_t start = 0; start < samples.size(); start += group) {
        const std::size_t end = std::min(start + group, samples.size());
        double sum = 0;
        for (std::size_t i = start; i < end; ++i) sum += ribbonTotal(samples[i]);
        // Divides by the group's real length, since the last may be short: 25 samples make 12
        // pairs and one single.
        means.push_back(instrumentExtent(sum / static_cast<double>(end - start)));
    }
    return means;
}

// The bars fill both lane heights without the gap between lanes. They are scaled by the peak of
// single samples, so a mean reaches full height only if its whole group is at that peak. The
// minimum height of 2 keeps idle groups visible.
std::vector<QRectF> ByteFlowRibbon::barRects(const std::vector<FlowSample>& samples, double width, double laneHeight) {
    const auto means = barMeans(samples);
    const double frame = 2 * instrumentExtent(laneHeight);
    const double peak = peakTotalRate(samples);
    std::vector<QRectF> bars;
    if (means.empty()) return bars;
    const auto count = static_cast<double>(means.size());
    // For width 100 and 12 bars, 33 points go to gaps and each bar gets about 5.6. When the gaps
    // alone exceed the width, bar width becomes 0 instead of negative.
    const double barWidth = std::max(instrumentExtent(width) - ribbonBarGap * (count - 1), 0.0) / count;
    for (std::size_t i = 0; i < means.size(); ++i) {
        const double height = std::min(std::max(frame * means[i] / peak, 2.0), std::max(frame, 2.0));
        bars.emplace_back(static_cast<double>(i) * (barWidth + ribbonBarGap), frame - height, barWidth, height);
    }
    return bars;
}

ByteFlowRibbon::ByteFlowRibbon(double laneHeight, const QString& title, bool showsHelp, QWidget* parent)
    : InstrumentView(parent), laneHeight_(instrumentExtent(laneHeight)), title_(title) {
    setAccessibleName(QStringLiteral("model data flow, model layers and routed experts"));
    if (showsHelp) {
        // help_ stays null unless help was asked for, so headerHeight() and place() test it.
        help_ =
            new HelpTip(QString::fromUtf8(ribbonHelpText), HelpTip::defaultAccessibilityLabel("model data flow"), this);
    }
    legend_ = new StreamLegend(this);
    legend_->hide();
    reduceMotion_ = ribbonReduceMotion();
    // The texts for the empty state are set here because a first setSamples() with no samples
    // returns early.
    figure_ = instrumentText(newestRateText(samples_));
    CVAccessibility::setValue(this, instrumentText(accessibilitySummary(samples_)));
}

void ByteFlowRibbon::setSamples(const std::vector<FlowSample>& samples) {
    const bool motion = ribbonReduceMotion();
    // A changed motion setting has to pass even with equal samples, since it switches the chart's
    // form and height.
    if (samples == samples_ && motion == reduceMotion_) return;
    // Both flags compare with the old values and must be taken before the members are overwritten.
    const bool wasEmpty = samples_.empty();
    const bool motionChanged = motion != reduceMotion_;
    samples_ = samples;
    reduceMotion_ = motion;
    figure_ = instrumentText(newestRateText(samples_));
    const QString value = instrumentText(accessibilitySummary(samples_));
    if (CVAccessibility::value(this) != value) CVAccessibility::setValue(this, value);
    // The height depends on whether there are samples, not on how many, so ordinary updates skip
    // the layout pass.
    if (wasEmpty != samples_.empty() || motionChanged) {
        updateGeometry();
        place();
    }
    update();
}

double ByteFlowRibbon::headerHeight() const {
    return std::max({instrumentTextSize(instrumentEyebrowFont(), title_).height(),
                     instrumentTextSize(CVType::figureSmall(), figure_).height(), help_ != nullptr ? 14.0 : 0.0});
}

// Bars have no gap between lanes: a lane height of 20 gives 40 here and 42 with the two lanes.
double ByteFlowRibbon::chartHeight() const { return reduceMotion_ ? 2 * laneHeight_ : 2 * laneHeight_ + ribbonLaneGap; }

// Without samples only the header remains, in step with place(), which hides the legend, and
// paintEvent(), which stops after the header.
int ByteFlowRibbon::heightForWidth(int) const {
    double height = headerHeight();
    if (!samples_.empty()) height += ribbonSpacing + chartHeight() + ribbonSpacing + legend_->sizeHint().height();
    return static_cast<int>(std::ceil(height));
}

void ByteFlowRibbon::place() {
    const double header = headerHeight();
    if (help_ != nullptr) {
        const double titleWidth = instrumentTextSize(instrumentEyebrowFont(), title_).width();
        help_->setGeometry(static_cast<int>(std::ceil(titleWidth + 6)), static_cast<int>((header - 14) / 2), 14, 14);
    }
    legend_->setVisible(!samples_.empty());
    const double top = header + ribbonSpacing + chartHeight() + ribbonSpacing;
    legend_->setGeometry(0, static_cast<int>(std::ceil(top)), width(), legend_->sizeHint().height());
}

void ByteFlowRibbon::resizeEvent(QResizeEvent*) { place(); }

void ByteFlowRibbon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    const double header = headerHeight();
    const auto titleSize = instrumentTextSize(instrumentEyebrowFont(), title_);
    paintInstrumentText(painter, this, instrumentEyebrowFont(), CVColor::inkTertiary,
                        {0, (header - titleSize.height()) / 2}, title_);
    const auto figureSize = instrumentTextSize(CVType::figureSmall(), figure_);
    paintInstrumentText(painter, this, CVType::figureSmall(), CVColor::inkSecondary,
                        {w - figureSize.width(), (header - figureSize.height()) / 2}, figure_);
    if (samples_.empty()) return;
    const double top = header + ribbonSpacing;
    painter.setPen(Qt::NoPen);
    // The bars show both kinds of read combined, so they use one colour.
    if (reduceMotion_) {
        painter.setBrush(CVColor::sky.withOpacity(0.7).resolved(this));
        for (const auto& bar : barRects(samples_, w, laneHeight_))
            painter.drawPath(roundedPath(bar.translated(0, top), 2));
        return;
    }
    for (const auto& [lane, color, offset] :
         {std::tuple{Lane::modelLayers, CVColor::sky, 0.0},
          std::tuple{Lane::experts, CVColor::experts, laneHeight_ + ribbonLaneGap}}) {
        const QRectF box(0, top + offset, w, laneHeight_);
        // Each lane has its own rounded clip; without the restore, the second lane would be cut by
        // the first one's clip.
        painter.save();
        painter.setClipPath(roundedPath(box, 3));
        painter.fillRect(box, CVColor::track.withOpacity(0.35).resolved(this));
        painter.setBrush(color.withOpacity(0.55).resolved(this));
        // laneShape() works from a top of 0, so the polygon is shifted down to its lane.
        painter.drawPolygon(laneShape(samples_, lane, w, laneHeight_).translated(0, box.top()));
        painter.restore();
    }
}

}  // namespace corvane
