// A stand-in for the run instruments' phase split bar until that view exists: one pass's inside
// terms as proportional segments, the first `namedTermLimit` named and the rest grouped as "other".
#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "runs/contract/RunPhaseSummary.hpp"

namespace corvane {

class PhaseSplitStandIn : public QWidget {
public:
    PhaseSplitStandIn(const RunPhaseSummary& summary, int namedTermLimit, QWidget* parent = nullptr);
    // "<name> <percent>" for the named terms, then "other <percent>" when terms were grouped.
    static std::vector<std::string> legend(const RunPhaseSummary& summary, int namedTermLimit);
    const RunPhaseSummary& summary() const { return summary_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    RunPhaseSummary summary_;
    int namedTermLimit_;
};

}  // namespace corvane
