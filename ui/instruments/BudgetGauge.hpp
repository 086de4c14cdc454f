// The budget gauge: the run's memory footprint against its stated budget as a bar with fill, peak
// and budget markers, rows of figures, a "budget not held" chip once breached; and the placeholder
// shown before the first telemetry sample.
#pragma once

#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runs/contract/RunContract.hpp"
#include "ui/instruments/InstrumentView.hpp"

namespace corvane {

class StatusChip;

struct BudgetGauge {
    std::uint64_t footprintBytes = 0;
    std::uint64_t peakBytes = 0;
    std::uint64_t declaredBudgetBytes = 0;
    std::optional<std::uint64_t> processBytes;
    std::optional<std::uint64_t> entryFootprintBytes;
    bool latchedBreach = false;
    bool isTerminalSample = false;

    struct Geometry {
        double fillWidth = 0;
        double peakMarkerX = 0;    // left edge of the 2-point peak marker
        double budgetMarkerX = 0;  // left edge of the 1-point budget marker
        bool operator==(const Geometry&) const = default;
    };

    static BudgetGauge from(const RunTelemetry& telemetry, bool latchedBreach);

    // Latched, or the budget strictly below the peak.
    bool breached() const;
    std::uint64_t spareBytes() const;
    std::string title() const;
    std::vector<std::string> primaryFigures() const;
    std::vector<std::string> secondaryFigures() const;
    std::string accessibilityLabel() const;
    std::string accessibilityValue() const;
    Geometry geometry(double width) const;

    bool operator==(const BudgetGauge&) const = default;
};

class BudgetGaugeView : public InstrumentView {
public:
    explicit BudgetGaugeView(QWidget* parent = nullptr);
    // Repaints only when the gauge changed.
    void setGauge(const BudgetGauge& gauge);
    const BudgetGauge& gauge() const { return gauge_; }
    bool showsBreachChip() const;

    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    double headerHeight() const;
    BudgetGauge gauge_;
    StatusChip* chip_ = nullptr;
};

// "Budget " and the accepted budget, or "Not reported" before acceptance.
std::string budgetPlaceholderLine(const std::optional<RunAcceptance>& acceptance);

// The footprint section before telemetry: "Footprint", a dash and the budget line.
class BudgetGaugePlaceholder : public QWidget {
public:
    explicit BudgetGaugePlaceholder(QWidget* parent = nullptr);
    void setAcceptance(const std::optional<RunAcceptance>& acceptance);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString line_;
};

}  // namespace corvane
