// The storage overlap meter: how much of the routed-expert phase went on without waiting for model
// data (a two-part bar and its times), and how much staged read time finished before demand.
#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "run-control/snapshot/RunSnapshotValues.hpp"
#include "ui/instruments/InstrumentView.hpp"

namespace corvane {

class HelpTip;

class OverlapMeter : public InstrumentView {
public:
    struct Split {
        double first = 0;   // width of the leading segment
        double second = 0;  // width of the one after it
        bool operator==(const Split&) const = default;
    };

    OverlapMeter(const QString& title, bool showsHelp, QWidget* parent = nullptr);
    // Repaints only when a value changed.
    void setAccounting(const std::optional<StallAccounting>& stalls,
                       const std::optional<ReadAheadAccounting>& readAhead);

    // 1 - the waited share, at least 0; absent when the stalls give no waited share.
    static std::optional<double> overlapShare(const std::optional<StallAccounting>& stalls);
    // The share with one decimal, or "—".
    static std::string figureText(const std::optional<StallAccounting>& stalls);
    static std::string accessibilitySummary(const std::optional<StallAccounting>& stalls);
    // Not waiting, then waiting, each its share of compute + waiting in a bar `width` wide.
    static Split stallSplit(const StallAccounting& stalls, double width);
    // Hidden read time, then prefetch wait; absent when the read-ahead gives no hidden share.
    static std::optional<Split> readAheadSplit(const ReadAheadAccounting& readAhead, double width);
    // "<h> of read time hidden, staging peaked at <bytes>".
    static std::string readAheadText(const ReadAheadAccounting& readAhead);
    // The read-ahead bar and line show only for a run that staged reads ahead: with no read time
    // and nothing staged, "— of read time hidden, staging peaked at 0 MB" would say nothing.
    static bool showsReadAhead(const std::optional<ReadAheadAccounting>& readAhead);
    static std::string notWaitingText(const StallAccounting& stalls);
    static std::string waitingText(const StallAccounting& stalls);

    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Layout;
    Layout layoutFor(double width) const;
    bool showsStalls() const;

    QString title_;
    HelpTip* help_ = nullptr;
    std::optional<StallAccounting> stalls_;
    std::optional<ReadAheadAccounting> readAhead_;
};

}  // namespace corvane
