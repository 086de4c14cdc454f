// instrument-panel-bench: what following a run costs the instrument panel. A worst-case snapshot
// (128 ladder cells with one status change per update, 120 flow samples, prefill and decode
// summaries of 24 terms each) is updated and the 360 x 1000 panel painted after every change;
// beside it, in the same run, the plain-append anchor: a plain text view of the same size that
// appends one line per change and is painted the same way.
// Targets: at least half the anchor's rate and at least 60 updates per second.
//
//   instrument-panel-bench [--updates N] [--seed N]
//
// Prints one JSON document.
#include <QApplication>
#include <QImage>
#include <QPlainTextEdit>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/PositiveInteger.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVTheme.hpp"
#include "ui/instruments/InstrumentPanelView.hpp"
#include "ui/instruments/ShareService.hpp"
#include "ui/testing/InstrumentSnapshots.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

// Measures how many updates per second the instrument panel sustains, against a plain text view
// driven through the same cycle. main builds a seeded snapshot, then for each update changes it,
// presents it, lets Qt process its events and paints into an off-screen image. The text view
// repeats that with one appended line per update, on the same canvas and for the same number of
// updates. The two rates give the ratio and the verdict in the JSON.
constexpr const char* usageText = "usage: instrument-panel-bench [--updates N] [--seed N]\n";

// Also passed to parsePositive as its error handler; it ends the process with status 2 and never
// returns to the caller.
[[noreturn]] void usage(const std::string& message) {
    std::cerr << "instrument-panel-bench: " << message << "\n" << usageText;
    std::exit(2);
}

// Gives every named term a random time of 0.01 to 0.3 s per pass, scaled by the number of passes,
// so 12 passes yield 0.12 to 3.6 s per term.
RunPhaseSummary benchSummary(RunPassKind kind, std::int64_t passes, std::mt19937_64& random) {
    static const char* names[] = {"unattributedWork",
                                  "deterministicRead",
                                  "outputHeadRead",
                                  "expertIOWait",
                                  "stagerWait",
                                  "stagedRead",
                                  "expertGatherCompute",
                                  "lightningIndexer",
                                  "expertOther",
                                  "attentionBarrier",
                                  "sparseAttention",
                                  "outputHeadCompute",
                                  "activationScaleSync",
                                  "routingSelect",
                                  "gpuWait",
                                  "gpuSubmit",
                                  "tileDigest",
                                  "tileAdoption",
                                  "finitenessSweep",
                                  "reclaim",
                                  "layerArtifactSetup",
                                  "expertBackendLifecycle",
                                  "engramPageRead",
                                  "codedDecode"};
    std::uniform_real_distribution<double> seconds(0.01, 0.3);
    std::vector<RunPhaseTerm> terms;
    double inside = 0;
    for (const char* name : names) {
        terms.push_back({name, seconds(random) * static_cast<double>(passes), std::nullopt, true});
        inside += terms.back().seconds;
    }
    // The pass lasts 10% longer than its terms together: terms adding up to 3.0 s give a pass of
    // 3.3 s, leaving 0.3 s that no term names.
    return RunPhaseSummary(kind, std::nullopt, passes, inside * 1.1, std::move(terms));
}

// The same seed drives both the base snapshot and the phase times, so runs with equal seeds
// present the same data. All 128 cells start as pending.
RunSnapshot benchSnapshot(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    RunSnapshot snapshot = InstrumentSnapshots::seeded(seed, 120);
    snapshot.ladder.resize(128);
    for (std::size_t i = 0; i < snapshot.ladder.size(); ++i) {
        snapshot.ladder[i].index = static_cast<std::int64_t>(i);
        snapshot.ladder[i].status = LayerCell::Status::pending;
    }
    // Elements of a braced list are evaluated left to right, so prefill draws from the shared
    // generator before decode. Swapping them would change the times for a given seed.
    snapshot.phaseSummaries = {benchSummary(RunPassKind::prefill, 1, random),
                               benchSummary(RunPassKind::decode, 12, random)};
    return snapshot;
}

double perSecond(std::int64_t count, Clock::duration elapsed) {
    return static_cast<double>(count) / std::chrono::duration<double>(elapsed).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << usageText;
        return 0;
    }
    // Must come before QApplication is constructed, which reads the variable. The final 0 keeps a
    // platform the user has already set.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::int64_t updates = 2000;
    std::int64_t seed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) usage("missing value after " + option);
        if (option == "--updates") {
            updates = tools::parsePositive(argv[++i], "--updates", usage);
        } else if (option == "--seed") {
            seed = tools::parsePositive(argv[++i], "--seed", usage);
        } else {
            usage("unknown option " + option);
        }
    }
    QApplication application(argc, argv);
    CVTheme::apply(application, CVAppearance::light);
    CVAccessibility::install();
    QImage canvas(360, 1000, QImage::Format_ARGB32_Premultiplied);

    InstrumentPanelView panel(nullptr, std::make_shared<DesktopShareService>());
    panel.resize(360, 1000);
    panel.show();
    RunSnapshot snapshot = benchSnapshot(static_cast<std::uint64_t>(seed));
    // The first present and its events run before the clock starts, so the initial set-up is not
    // counted as an update.
    panel.present(snapshot, std::nullopt);
    QApplication::processEvents();
    const auto panelStart = Clock::now();
    for (std::int64_t update = 0; update < updates; ++update) {
        // Walks the ladder one cell per update and wraps round: with 128 cells, update 130 changes
        // cell 2.
        auto& cell = snapshot.ladder[static_cast<std::size_t>(update) % snapshot.ladder.size()];
        // The first lap turns pending cells to done, the second turns them to computing, and later
        // laps alternate, so each update is a real status change.
        cell.status = cell.status == LayerCell::Status::done ? LayerCell::Status::computing : LayerCell::Status::done;
        // The first rate climbs from 500 to 549 million in steps of one million and starts again
        // every 50 updates, so consecutive samples differ.
        snapshot.appendFlow({static_cast<std::uint64_t>(1000 + update), SystemTime{},
                             5e8 + 1e6 * static_cast<double>(update % 50), 9e8});
        snapshot.telemetry->footprintBytes += 1'000'000;
        panel.present(snapshot, std::nullopt);
        // Delivers the work Qt has queued for the new snapshot before painting, and keeps that
        // work inside the timed stretch.
        QApplication::processEvents();
        // Paints the whole panel into the image on every update; without it the figure would leave
        // out most of the drawing cost.
        panel.render(&canvas);
    }
    const auto panelElapsed = Clock::now() - panelStart;

    // Same size, canvas and event handling as the panel, so the two loops differ in the widget and
    // in the change made to it.
    QPlainTextEdit anchor;
    anchor.resize(360, 1000);
    anchor.show();
    QApplication::processEvents();
    const auto anchorStart = Clock::now();
    for (std::int64_t update = 0; update < updates; ++update) {
        // Lines are never removed, so the document grows with --updates; compare anchor rates only
        // between runs with the same count.
        anchor.appendPlainText(QStringLiteral("token %1 of the reply, streamed as it arrives").arg(update));
        QApplication::processEvents();
        anchor.render(&canvas);
    }
    const auto anchorElapsed = Clock::now() - anchorStart;

    const double ours = perSecond(updates, panelElapsed);
    const double theirs = perSecond(updates, anchorElapsed);
    nlohmann::ordered_json report;
    report["program"] = "instrument-panel-bench";
    report["cpu"] = tools::cpuName();
    report["updates"] = updates;
    report["size"] = "360x1000";
    report["panel_updates_per_second"] = ours;
    report["anchor"] = "plain-append";
    report["anchor_updates_per_second"] = theirs;
    report["ratio"] = ours / theirs;
    // Both conditions must hold: 70 updates per second against an anchor of 150 passes the 60
    // floor but fails on a ratio of 0.47.
    report["meets_targets"] = ours / theirs >= 0.5 && ours >= 60;
    std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    // The status is 0 even when the targets are missed; a caller has to read meets_targets.
    return 0;
}
