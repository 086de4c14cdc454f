// ui-dial-bench: 200 drag moves on the memory dial of the default budget page's host loop, over the
// real residency planner (61 layers of about 3 GB), offscreen. Each move is timed from the pointer
// event to the painted frame (the host replans, the view updates in place and the event loop paints
// what changed), beside the plan build alone for the same budgets in the same run, and the update
// alone (event handled, host replanned, view updated, before painting). Prints JSON, p50 and p99 in ms.
#include <QApplication>
#include <QMouseEvent>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"
#include "ui/budget/MemoryDial.hpp"
#include "ui/budget/MemoryDialView.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVTheme.hpp"
#include "ui/testing/BudgetTestPlans.hpp"

using namespace corvane;

namespace {

using DialBenchClock = std::chrono::steady_clock;

double dialBenchMs(DialBenchClock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

double dialBenchPercentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: ui-dial-bench\n  Times drag moves on the memory dial of the default budget page, "
                     "offscreen; takes no options.\n";
        return 0;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    CVTheme::apply(application, CVAppearance::light);
    CVAccessibility::install();
    constexpr int moves = 200;
    const std::uint64_t ceiling = 256 * budgettesting::GB;

    BudgetPlan plan = budgettesting::layers61Plan(60 * budgettesting::GB, ceiling);
    std::optional<std::int64_t> depth;
    std::unique_ptr<MemoryDialView> view;
    std::vector<double> planOnly;
    view = std::make_unique<MemoryDialView>(
        plan, budgettesting::entryFor(plan, "Layers 61"), MemoryDialRole::defaultForNewChats,
        MemoryDialPresentation::detailed, false,
        ReadAheadDepthBinding{[&depth] { return depth; }, [&depth](std::optional<std::int64_t> v) { depth = v; }},
        [&](std::uint64_t budget) {
            plan = plan.withBudget(budget);
            view->setPlan(plan);
        });
    view->resize(720, 900);
    view->show();
    QApplication::processEvents();

    QWidget* track = view->dial()->track();
    const double width = track->width();
    std::vector<double> frames;
    std::vector<double> updates;
    std::vector<double> xs;
    for (int i = 0; i < moves; ++i) xs.push_back(width * (0.05 + 0.9 * i / (moves - 1)));
    {
        const QPointF start(xs.front(), 10);
        QMouseEvent press(QEvent::MouseButtonPress, start, track->mapToGlobal(start), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(track, &press);
        QApplication::processEvents();
    }
    for (const double x : xs) {
        const QPointF local(x, 10);
        const auto begin = DialBenchClock::now();
        QMouseEvent move(QEvent::MouseMove, local, track->mapToGlobal(local), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(track, &move);
        updates.push_back(dialBenchMs(DialBenchClock::now() - begin));
        // The frame: pending layout and update requests run, painting what changed.
        QApplication::processEvents();
        frames.push_back(dialBenchMs(DialBenchClock::now() - begin));
    }
    // The plan builds alone, for the same budgets.
    BudgetPlan alone = budgettesting::layers61Plan(60 * budgettesting::GB, ceiling);
    for (const double x : xs) {
        const auto budget = static_cast<std::uint64_t>(x / width * static_cast<double>(ceiling));
        const auto begin = DialBenchClock::now();
        alone = alone.withBudget(budget);
        planOnly.push_back(dialBenchMs(DialBenchClock::now() - begin));
    }
    std::vector<double> viewShare;
    for (std::size_t i = 0; i < frames.size(); ++i) viewShare.push_back(std::max(0.0, frames[i] - planOnly[i]));

    std::cout << "{\"bench\": \"ui-dial-bench\", \"cpu\": \"" << tools::cpuName() << "\", \"moves\": " << moves
              << ", \"frame_p50_ms\": " << dialBenchPercentile(frames, 0.5)
              << ", \"frame_p99_ms\": " << dialBenchPercentile(frames, 0.99)
              << ", \"plan_p50_ms\": " << dialBenchPercentile(planOnly, 0.5)
              << ", \"plan_p99_ms\": " << dialBenchPercentile(planOnly, 0.99)
              << ", \"update_p50_ms\": " << dialBenchPercentile(updates, 0.5)
              << ", \"update_p99_ms\": " << dialBenchPercentile(updates, 0.99)
              << ", \"view_p50_ms\": " << dialBenchPercentile(viewShare, 0.5)
              << ", \"view_p99_ms\": " << dialBenchPercentile(viewShare, 0.99)
              << ", \"target_frame_p99_ms\": 16.7, \"target_view_p99_ms\": 2.0}\n";
    return 0;
}
