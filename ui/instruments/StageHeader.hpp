// The stage header: which stage the run is in, where inside it, how many layers of the pass are
// done, and the layer ladder below; the stage rules the panel's readouts share.
#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "run-control/snapshot/RunSnapshot.hpp"
#include "ui/instruments/InstrumentView.hpp"

namespace corvane {

class LayerLadder;

struct RunStageTexts {
    // The phase's stage while the run is live, else the telemetry's first.
    static std::optional<RunGenerationStage> currentStage(const RunSnapshot& snapshot);
    // "Preparing", "Prefill", "Decode", or how a terminal run ended: "Stopped", "Halted", "Complete".
    static std::string stageTitle(const RunSnapshot& snapshot);
    // Where inside the stage the run is; absent without a phase.
    static std::optional<std::string> stageDetail(const RunSnapshot& snapshot);
    // Title, detail when present and the layer progress, joined with ", ".
    static std::string accessibilityValue(const RunSnapshot& snapshot);
};

class StageHeader : public InstrumentView {
public:
    explicit StageHeader(QWidget* parent = nullptr);
    // Sets only what changed.
    void setSnapshot(const RunSnapshot& snapshot);
    // Whether title, detail and progress stand on one line at the current width.
    bool showsWideLayout() const { return fitsWide(width()); }
    LayerLadder* ladder() const { return ladder_; }

    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool fitsWide(double width) const;
    double textHeight(double width) const;
    void placeLadder();

    QString title_;
    QString detail_;
    QString progress_;
    LayerLadder* ladder_ = nullptr;
};

}  // namespace corvane
