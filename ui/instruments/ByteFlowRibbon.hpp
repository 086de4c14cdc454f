// The byte-flow ribbon: the model-layer and expert read rates of the run's recent half-second
// windows as two stacked area lanes (or, under reduced motion, a row of still bars of the total),
// with the newest total rate and a legend of the two streams.
#pragma once

#include <QPolygonF>
#include <QRectF>
#include <QWidget>
#include <string>
#include <vector>

#include "run-control/snapshot/RunSnapshotValues.hpp"
#include "ui/instruments/InstrumentView.hpp"

namespace corvane {

class HelpTip;

// Two swatches naming the streams: "model layers" and "experts".
class StreamLegend : public QWidget {
public:
    explicit StreamLegend(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class ByteFlowRibbon : public InstrumentView {
public:
    enum class Lane { modelLayers, experts };

    ByteFlowRibbon(double laneHeight, const QString& title, bool showsHelp, QWidget* parent = nullptr);
    // Repaints only when the samples changed.
    void setSamples(const std::vector<FlowSample>& samples);
    const std::vector<FlowSample>& samples() const { return samples_; }

    // The largest finite total rate, or 1 when there is none or it is not above 1.
    static double peakTotalRate(const std::vector<FlowSample>& samples);
    static std::string accessibilitySummary(const std::vector<FlowSample>& samples);
    // The newest total rate, or "Not reported" without samples.
    static std::string newestRateText(const std::vector<FlowSample>& samples);
    // The lane's area: from the bottom-left corner through one point per sample to the bottom-right.
    static QPolygonF laneShape(const std::vector<FlowSample>& samples, Lane lane, double width, double height);
    // The mean total rate of each group of about a twelfth of the samples.
    static std::vector<double> barMeans(const std::vector<FlowSample>& samples);
    // The still bars, bottom-aligned in a frame 2 x laneHeight tall.
    static std::vector<QRectF> barRects(const std::vector<FlowSample>& samples, double width, double laneHeight);

    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    double chartHeight() const;
    double headerHeight() const;
    void place();

    std::vector<FlowSample> samples_;
    double laneHeight_;
    QString title_;
    QString figure_;
    HelpTip* help_ = nullptr;
    StreamLegend* legend_ = nullptr;
    bool reduceMotion_ = false;
};

}  // namespace corvane
