// The instrument panel's sections: the time split and storage cards, expert reuse and the thermal
// trail, each built once and updated from the snapshot in place; their header and help texts.
#pragma once

#include <QWidget>
#include <array>
#include <string>
#include <vector>

#include "run-control/snapshot/RunSnapshot.hpp"

class QVBoxLayout;

namespace corvane {

class ByteFlowRibbon;
class CacheStripView;
class OverlapMeter;
class PhaseSplitBar;
class CVText;

struct InstrumentSectionTexts {
    static const char* timeSplitHelp();
    static const char* storageHelp();
    static const char* dataFlowHelp();
    static const char* expertReuseHelp();
    // "<state> at <m:ss> during <phase>".
    static std::string thermalLine(const ThermalTransition& transition);
    // Whether the overlap meter shows: stall accounting that yields a waited share.
    static bool showsOverlap(const RunSnapshot& snapshot);
};

// A surface-filled card with a 1-point track stroke and 12 points of padding around a column.
class InstrumentCard : public QWidget {
public:
    explicit InstrumentCard(QWidget* parent = nullptr);
    QVBoxLayout* column() const { return column_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* column_;
};

// "Where the time went": a card with one phase split bar per summary (prefill, then decode).
class TimeSplitSection : public InstrumentCard {
public:
    explicit TimeSplitSection(QWidget* parent = nullptr);
    void setSummaries(const std::vector<RunPhaseSummary>& summaries);
    const std::array<PhaseSplitBar*, 2>& bars() const { return bars_; }

private:
    std::array<PhaseSplitBar*, 2> bars_{};
};

// "Storage": the data-flow ribbon (or its waiting placeholder) and the overlap meter.
class StorageSection : public InstrumentCard {
public:
    explicit StorageSection(QWidget* parent = nullptr);
    void setSnapshot(const RunSnapshot& snapshot);
    ByteFlowRibbon* ribbon() const { return ribbon_; }
    QWidget* placeholder() const { return placeholder_; }
    OverlapMeter* overlap() const { return overlap_; }

private:
    ByteFlowRibbon* ribbon_ = nullptr;
    QWidget* placeholder_ = nullptr;
    OverlapMeter* overlap_ = nullptr;
};

// "Expert reuse": its sub-header and the cache strip.
class ExpertReuseSection : public QWidget {
public:
    explicit ExpertReuseSection(QWidget* parent = nullptr);
    void setCache(const std::optional<CacheStrip>& cache);
    CacheStripView* strip() const { return strip_; }

private:
    CacheStripView* strip_ = nullptr;
};

// "Thermal trail": one line per transition.
class ThermalTrailSection : public QWidget {
public:
    explicit ThermalTrailSection(QWidget* parent = nullptr);
    void setTrail(const std::vector<ThermalTransition>& trail);
    const std::vector<QString>& lines() const { return lines_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<QString> lines_;
};

}  // namespace corvane
