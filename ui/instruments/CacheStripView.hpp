// The expert reuse strip: the cache's figures in a wrapping row (hit rate and counts, or storage
// loads when reuse is off) and one spoken sentence.
#pragma once

#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "run-control/snapshot/RunSnapshotValues.hpp"
#include "ui/instruments/InstrumentView.hpp"

namespace corvane {

class CacheStripView : public InstrumentView {
public:
    explicit CacheStripView(std::optional<CacheStrip> cache, QWidget* parent = nullptr);
    // Repaints only when the figures changed.
    void setCache(const std::optional<CacheStrip>& cache);

    // No figures without a cache, before the first request, or with reuse off and no storage load.
    static std::vector<std::string> figures(const std::optional<CacheStrip>& cache);
    static std::string accessibilitySummary(const std::optional<CacheStrip>& cache);

    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<CacheStrip> cache_;
    std::vector<QString> figures_;
};

}  // namespace corvane
