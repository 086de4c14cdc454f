// Where the wall time of a pass went: a title with the mean pass time, one bar split into a
// coloured segment per measured term, and a legend of the largest terms with time and share.
#pragma once

#include <QWidget>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runs/contract/RunPhaseSummary.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/instruments/InstrumentView.hpp"

namespace corvane {

// (h x 31 + byte) mod 65536 over the name's UTF-8 bytes, from 0.
std::uint32_t phaseTermHash(std::string_view name);
// The fixed colour of a known term name, else a palette entry chosen by its hash.
CVDynamicColor phaseTermColor(std::string_view name);

class PhaseSplitBar : public InstrumentView {
public:
    struct Segment {
        std::string name;
        double x = 0;
        double width = 0;
        bool operator==(const Segment&) const = default;
    };
    struct LegendRow {
        std::string name;
        std::string displayName;
        std::string perPass;  // the term's seconds per pass
        std::string share;    // of the pass time; empty without a pass time
        std::string help;     // empty when the term has none
        bool operator==(const LegendRow&) const = default;
    };

    // A negative limit counts as 0.
    PhaseSplitBar(RunPhaseSummary summary, int namedTermLimit, QWidget* parent = nullptr);
    // Repaints only when the summary changed.
    void setSummary(const RunPhaseSummary& summary);
    const RunPhaseSummary& summary() const { return summary_; }
    int namedTermLimit() const { return namedTermLimit_; }

    // "Prefill"; "Decode" below two passes, else "Decode, mean of N passes".
    static std::string title(RunPassKind passKind, std::int64_t passCount);
    // passSeconds / passCount, or passSeconds below one pass.
    static double meanPassSeconds(const RunPhaseSummary& summary);
    // A pass time as the legend and header show it: below a hundredth of a second in milliseconds
    // ("1.7 ms", "<0.1 ms"), where "0.00 s" would hide it beside its share; otherwise the short
    // duration form.
    static std::string passTime(double seconds);
    // The ranked named terms up to the limit, then the unattributed rest.
    static std::vector<RunPhaseTerm> legendTerms(const RunPhaseSummary& summary, int namedTermLimit);
    static std::vector<LegendRow> legendRows(const RunPhaseSummary& summary, int namedTermLimit);
    static std::string accessibilitySummary(const RunPhaseSummary& summary, int namedTermLimit);
    // Every ranked term's segment in a bar `width` wide, touching from the leading edge.
    static std::vector<Segment> segments(const RunPhaseSummary& summary, double width);

    int heightForWidth(int width) const override;
    // The legend row under a point, or -1.
    int legendRowAt(QPointF point) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    struct Layout;
    Layout layoutFor(qreal width) const;
    void refresh();

    RunPhaseSummary summary_;
    int namedTermLimit_ = 0;
    std::vector<LegendRow> rows_;
};

}  // namespace corvane
