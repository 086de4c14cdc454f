// The rate and progress readouts: two large readouts that follow the run's stage (prefill read rate
// and layer progress, or decode rate and data per token) and the decode split and read-so-far lines.
#pragma once

#include <QWidget>
#include <array>
#include <optional>
#include <string>

#include "run-control/snapshot/RunSnapshot.hpp"
#include "ui/instruments/InstrumentView.hpp"

namespace corvane {

struct InstrumentReadout {
    std::string label;
    std::string value;
    std::optional<std::string> provenance;
    std::string spokenValue;
    bool operator==(const InstrumentReadout&) const = default;
};

struct RateReadouts {
    std::array<InstrumentReadout, 2> readouts;
    std::optional<std::string> splitLine;
    std::optional<std::string> readSoFarLine;
    bool operator==(const RateReadouts&) const = default;

    static RateReadouts of(const RunSnapshot& snapshot);
    // "%.2f GB/s" from 1e9 bytes per second, else "%.0f MB/s"; absent unless finite and above 0.
    static std::optional<std::string> prefillRateText(std::optional<double> bytesPerSecond);
};

// One readout: its label as an eyebrow, the value large, the provenance small under it (wrapped
// when the readout is narrower than its line).
class InstrumentReadoutView : public QWidget {
public:
    explicit InstrumentReadoutView(QWidget* parent = nullptr);
    void setReadout(const InstrumentReadout& readout);
    const InstrumentReadout& readout() const { return readout_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // The height at `width`, the provenance wrapped to it.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    InstrumentReadout readout_;
};

// The two readouts side by side when they fit (else stacked) and the two small lines.
class RateReadoutsView : public InstrumentView {
public:
    explicit RateReadoutsView(QWidget* parent = nullptr);
    void setSnapshot(const RunSnapshot& snapshot);
    const RateReadouts& readouts() const { return readouts_; }
    bool showsSideBySide() const { return fitsSideBySide(width()); }

    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool fitsSideBySide(double width) const;
    // The size readout `index` takes in a view `width` wide: its own width, or less and wrapped.
    QSize readoutSize(std::size_t index, int width) const;
    void place();

    RateReadouts readouts_;
    std::array<InstrumentReadoutView*, 2> views_{};
};

}  // namespace corvane
