// The instrument panel: its four modes, run chips, share link and menu, updates in place without
// constructing widgets, and a mock run driven through the real run controller to its end.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/concurrency/ManualMainExecutor.hpp"
#include "run-control/controller/RunController.hpp"
#include "runs/mock/MockRunner.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/instruments/BudgetGauge.hpp"
#include "ui/instruments/ByteFlowRibbon.hpp"
#include "ui/instruments/InstrumentPanelView.hpp"
#include "ui/instruments/InstrumentSections.hpp"
#include "ui/instruments/OverlapMeter.hpp"
#include "ui/instruments/RateReadouts.hpp"
#include "ui/instruments/StageHeader.hpp"
#include "ui/kit/HelpTip.hpp"
#include "ui/testing/InstrumentSnapshots.hpp"
#include "ui/testing/InstrumentTestSource.hpp"

namespace corvane {
namespace {

// Takes the snapshot by value, edits that copy and returns it, so a case in a table can be written
// as one expression.
RunSnapshot panelWith(RunSnapshot snapshot, std::function<void(RunSnapshot&)> change) {
    change(snapshot);
    return snapshot;
}

struct PanelModeCase {
    const char* name;
    RunSnapshot snapshot;
    InstrumentPanelMode mode;
    friend void PrintTo(const PanelModeCase& c, std::ostream* os) { *os << c.name; }
};

class InstrumentPanelModes : public ::testing::TestWithParam<PanelModeCase> {};

TEST_P(InstrumentPanelModes, FollowStateAndAcceptance) {
    EXPECT_EQ(InstrumentPanelTexts::mode(GetParam().snapshot), GetParam().mode);
}

// State and acceptance decide the mode together. Idle gives the empty mode even with telemetry
// present, and a cancelled run keeps its measurements because it had been accepted. The last case
// starts from a default snapshot that was never accepted, so even a finished state gives
// notAccepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstrumentPanelModes,
    ::testing::Values(
        PanelModeCase{"idleWithTelemetry",
                      panelWith(InstrumentSnapshots::seeded(1), [](auto& s) { s.state = RunSnapshot::State::idle(); }),
                      InstrumentPanelMode::empty},
        PanelModeCase{
            "cancelledAfterAcceptance",
            panelWith(InstrumentSnapshots::seeded(1), [](auto& s) { s.state = RunSnapshot::State::cancelled(); }),
            InstrumentPanelMode::measurements},
        PanelModeCase{"runningWithoutTelemetry", InstrumentSnapshots::acceptedWithoutTelemetry(),
                      InstrumentPanelMode::measurements},
        PanelModeCase{"validatingBeforeAcceptance", InstrumentSnapshots::awaitingAcceptance(),
                      InstrumentPanelMode::awaitingAcceptance},
        PanelModeCase{"refusedBeforeAcceptance", InstrumentSnapshots::notAccepted(), InstrumentPanelMode::notAccepted},
        PanelModeCase{"finishedBeforeAcceptance",
                      panelWith(RunSnapshot{}, [](auto& s) { s.state = RunSnapshot::State::finished(); }),
                      InstrumentPanelMode::notAccepted}),
    [](const auto& info) { return std::string(info.param.name); });

// The chips are compared as a whole vector, so their order, tone and icon count as well as their
// text.
struct PanelChipCase {
    const char* name;
    RunSnapshot snapshot;
    std::vector<InstrumentRunChip> chips;
    friend void PrintTo(const PanelChipCase& c, std::ostream* os) { *os << c.name; }
};

class InstrumentPanelChips : public ::testing::TestWithParam<PanelChipCase> {};

TEST_P(InstrumentPanelChips, ShowStateOrThermalCondition) {
    EXPECT_EQ(InstrumentPanelTexts::runChips(GetParam().snapshot), GetParam().chips);
}

// Writes through the telemetry optional without a check, so the seeded snapshot it starts from
// must carry telemetry.
RunSnapshot panelThermal(ThermalStateName state, bool lowPower) {
    return panelWith(InstrumentSnapshots::seeded(2), [&](auto& s) {
        s.telemetry->thermalState = state;
        s.telemetry->lowPowerMode = lowPower;
    });
}

// Without telemetry the chip names the run's state, where cancelled reads "stopped", and has no
// icon. With telemetry the thermal condition takes its place, and low power adds a second chip
// after it instead of replacing it. An unknown thermal state stays neutral and is not shown as ok.
INSTANTIATE_TEST_SUITE_P(Cases, InstrumentPanelChips,
                         ::testing::Values(PanelChipCase{"noTelemetryRunning",
                                                         InstrumentSnapshots::acceptedWithoutTelemetry(),
                                                         {{"running", StatusChipTone::neutral, std::nullopt}}},
                                           PanelChipCase{
                                               "noTelemetryCancelled",
                                               panelWith(RunSnapshot{},
                                                         [](auto& s) { s.state = RunSnapshot::State::cancelled(); }),
                                               {{"stopped", StatusChipTone::neutral, std::nullopt}}},
                                           PanelChipCase{"refused",
                                                         InstrumentSnapshots::notAccepted(),
                                                         {{"refused", StatusChipTone::neutral, std::nullopt}}},
                                           PanelChipCase{"critical",
                                                         panelThermal(ThermalStateName::critical, false),
                                                         {{"critical", StatusChipTone::refuse, "thermometer.medium"}}},
                                           PanelChipCase{"unknown",
                                                         panelThermal(ThermalStateName::unknown, false),
                                                         {{"unknown", StatusChipTone::neutral, "thermometer.medium"}}},
                                           PanelChipCase{"nominalLowPower",
                                                         panelThermal(ThermalStateName::nominal, true),
                                                         {{"nominal", StatusChipTone::ok, "thermometer.medium"},
                                                          {"low power", StatusChipTone::caution, "battery.25"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two conditions must both hold: a record exists, and the run is not live. Decode and awaiting
// acceptance fail the second, and the finished run without a record fails the first. The label
// depends on whether the record holds token ids, since the person sharing it should know.
TEST(InstrumentPanelShare, ShownOnlyWithARecordOutsideARun) {
    const auto record = InstrumentSnapshots::record("/tmp/x.ndjson", true);
    EXPECT_TRUE(InstrumentPanelTexts::showsShare(InstrumentSnapshots::idle(), record));
    EXPECT_TRUE(InstrumentPanelTexts::showsShare(InstrumentSnapshots::finished(3), record));
    EXPECT_TRUE(InstrumentPanelTexts::showsShare(InstrumentSnapshots::notAccepted(), record));
    EXPECT_FALSE(InstrumentPanelTexts::showsShare(InstrumentSnapshots::decode(3), record));
    EXPECT_FALSE(InstrumentPanelTexts::showsShare(InstrumentSnapshots::awaitingAcceptance(), record));
    EXPECT_FALSE(InstrumentPanelTexts::showsShare(InstrumentSnapshots::finished(3), std::nullopt));
    EXPECT_EQ(InstrumentPanelTexts::shareLabel(record), "Share run record with token ids");
    EXPECT_EQ(InstrumentPanelTexts::shareLabel(InstrumentSnapshots::record("/tmp/x.ndjson", false)),
              "Share run record");
}

// The panel is built from source and share, so both must be declared before it: members are
// initialised in declaration order. They are shared with the panel, which lets a test change the
// source and read the recorder while the panel is in use.
struct PanelFixture {
    std::shared_ptr<InstrumentTestSource> source = std::make_shared<InstrumentTestSource>();
    std::shared_ptr<InstrumentShareRecorder> share = std::make_shared<InstrumentShareRecorder>();
    InstrumentPanelView panel{source, share};
    PanelFixture() {
        panel.resize(360, 1000);
        panel.show();
    }
};

// One panel is walked through the modes in turn, so each step also checks that what the step
// before it showed has been taken down. isHidden reads a widget's own flag and does not look at
// its ancestors, so a part can be asked about directly.
TEST(InstrumentPanelView, ShowsEachModeFromTheSource) {
    PanelFixture f;
    EXPECT_EQ(f.panel.shownMode(), InstrumentPanelMode::empty);
    EXPECT_EQ(f.panel.shownEmptyTitle(), "No measurements yet");
    EXPECT_EQ(f.panel.objectName(), QString());
    EXPECT_EQ(f.panel.accessibleName(), "instrument panel");
    f.source->set(InstrumentSnapshots::awaitingAcceptance());
    EXPECT_EQ(f.panel.shownEmptyTitle(), QString::fromUtf8("Preparing measurements\u2026"));
    EXPECT_FALSE(f.panel.stageHeader()->isHidden()) << "a validating run shows its stage";
    EXPECT_EQ(f.panel.shownChipTexts(), std::vector<std::string>{"validating"});
    f.source->set(InstrumentSnapshots::notAccepted());
    EXPECT_EQ(f.panel.shownEmptyTitle(), "No run measurements");
    EXPECT_TRUE(f.panel.stageHeader()->isHidden());
    EXPECT_EQ(f.panel.shownChipTexts(), std::vector<std::string>{"refused"});
    // Accepted but with no telemetry yet, the panel is already in its measurement layout. Gauge
    // and storage show placeholders here, while the time split and expert reuse stay hidden.
    f.source->set(InstrumentSnapshots::acceptedWithoutTelemetry());
    EXPECT_EQ(f.panel.shownEmptyTitle(), QString());
    EXPECT_EQ(f.panel.shownChipTexts(), std::vector<std::string>{"running"});
    EXPECT_FALSE(f.panel.gaugePlaceholder()->isHidden()) << "the not-reported footprint";
    EXPECT_TRUE(f.panel.gauge()->isHidden());
    EXPECT_FALSE(f.panel.storage()->isHidden());
    EXPECT_FALSE(f.panel.storage()->placeholder()->isHidden()) << "waiting for the first window";
    EXPECT_TRUE(f.panel.timeSplit()->isHidden());
    EXPECT_TRUE(f.panel.expertReuse()->isHidden());
    f.source->set(InstrumentSnapshots::decode(4));
    EXPECT_EQ(f.panel.shownMode(), InstrumentPanelMode::measurements);
    EXPECT_EQ(f.panel.shownChipTexts(), std::vector<std::string>{"fair"});
    EXPECT_EQ(f.panel.shownAccountingText(), "Byte counts balanced");
    EXPECT_FALSE(f.panel.gauge()->isHidden());
    EXPECT_FALSE(f.panel.timeSplit()->isHidden());
    EXPECT_FALSE(f.panel.storage()->ribbon()->isHidden());
    EXPECT_FALSE(f.panel.storage()->overlap()->isHidden());
    EXPECT_FALSE(f.panel.expertReuse()->isHidden());
    EXPECT_FALSE(f.panel.thermalTrail()->isHidden());
    // The check is on the button's parent, because the row around the button is what gets hidden.
    // The button's own flag would not show that.
    EXPECT_TRUE(f.panel.shareButton()->parentWidget()->isHidden());
    // Keeps all the seeded measurements and changes just the state, so the empty block has to win
    // over data that is present.
    auto idle = InstrumentSnapshots::seeded(4);
    idle.state = RunSnapshot::State::idle();
    f.source->set(idle, InstrumentSnapshots::record("/nonexistent/trace.ndjson", false));
    EXPECT_EQ(f.panel.shownEmptyTitle(), "No measurements yet") << "an idle snapshot shows only the empty block";
    EXPECT_TRUE(f.panel.readouts()->isHidden());
    EXPECT_FALSE(f.panel.shareButton()->parentWidget()->isHidden()) << "the share link follows the block";
    EXPECT_EQ(f.panel.shareButton()->text(), "Share run record");
    EXPECT_FALSE(f.panel.shareButton()->isEnabled()) << "a record that is gone cannot be shared";
}

// What the panel leaves out because it would say nothing: the byte-count chip of a run that ended
// before its first pass boundary, an expert-reuse header with no figure under it, a thermal trail
// of one nominal reading, and a read-ahead line of a run that staged nothing.
TEST(InstrumentPanelView, LeavesOutWhatWouldSayNothing) {
    PanelFixture f;
    RunSnapshot pending = InstrumentSnapshots::acceptedWithoutTelemetry();
    f.source->set(pending);
    EXPECT_EQ(f.panel.shownAccountingText(), "Byte counts pending") << "a live run's counts will settle";
    RunSnapshot stopped = pending;
    // The counts are the same as in the step before. The state alone turns "Byte counts pending"
    // into no text.
    stopped.state = RunSnapshot::State::cancelled();
    f.source->set(stopped);
    EXPECT_EQ(f.panel.shownAccountingText(), "") << "a run stopped before a pass boundary has nothing pending";

    // Each case edits a fresh decode snapshot and then names whether expert reuse and the thermal
    // trail should show. The first case changes nothing and proves that both show by default, so a
    // false in a later case comes from its edit.
    const struct {
        const char* name;
        std::function<void(RunSnapshot&)> change;
        bool expertReuse;
        bool thermalTrail;
    } cases[] = {
        {"every figure", [](RunSnapshot&) {}, true, true},
        {"a cache with no hits and no misses",
         [](RunSnapshot& s) {
             // With hits and misses both 0 there is no hit rate to work out, although the cache
             // itself is still present.
             s.cache->hits = 0;
             s.cache->misses = 0;
         },
         false, true},
        {"one nominal reading",
         [](RunSnapshot& s) {
             s.thermalTrail = {{ThermalStateName::nominal, 0, "starting"}};
         },
         true, false},
        {"one fair reading",
         [](RunSnapshot& s) {
             // A lone reading is enough to show the trail when it is not nominal.
             s.thermalTrail = {{ThermalStateName::fair, 0, "starting"}};
         },
         true, true},
        {"a change of state",
         [](RunSnapshot& s) {
             // Both readings are nominal, so here the second entry is what brings the trail back.
             s.thermalTrail = {{ThermalStateName::nominal, 0, "starting"}, {ThermalStateName::nominal, 3, "decode"}};
         },
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunSnapshot snapshot = InstrumentSnapshots::decode(4);
        // A case below writes through this optional, so it is checked before the edit runs.
        ASSERT_TRUE(snapshot.cache);
        c.change(snapshot);
        f.source->set(snapshot);
        EXPECT_EQ(!f.panel.expertReuse()->isHidden(), c.expertReuse);
        EXPECT_EQ(!f.panel.thermalTrail()->isHidden(), c.thermalTrail);
    }

    // The overlap meter is as tall without a read-ahead as with one that staged nothing.
    RunSnapshot staged = InstrumentSnapshots::decode(4);
    ASSERT_TRUE(staged.readAhead);
    // The pointer is taken once and used across the three updates, which relies on the panel
    // keeping the same meter.
    OverlapMeter* meter = f.panel.storage()->overlap();
    f.source->set(staged);
    const int withReadAhead = meter->heightForWidth(300);
    staged.readAhead = std::nullopt;
    f.source->set(staged);
    const int without = meter->heightForWidth(300);
    // This comparison gives the equality below its meaning: the read-ahead line does add height
    // when something was staged, so equal heights show that the line is gone.
    EXPECT_LT(without, withReadAhead);
    staged.readAhead = ReadAheadAccounting{};
    f.source->set(staged);
    EXPECT_EQ(meter->heightForWidth(300), without) << "nothing staged, no read-ahead line";
}

// Counts widgets created anywhere in the application while it is installed.
class InstrumentPanelWidgetCounter : public QObject {
public:
    // A filter on the application object sees events on their way to other objects too, so one
    // filter covers the whole widget tree. The destructor takes it off again, since the counter
    // lives on the test's stack.
    InstrumentPanelWidgetCounter() { QApplication::instance()->installEventFilter(this); }
    ~InstrumentPanelWidgetCounter() override { QApplication::instance()->removeEventFilter(this); }
    int created = 0;

protected:
    // Qt sends ChildAdded when an object is given a parent, so moving an existing widget to a new
    // parent counts as well. The child may still be under construction at that moment, so it is
    // asked for nothing beyond isWidgetType.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ChildAdded) {
            auto* child = static_cast<QChildEvent*>(event)->child();
            if (child->isWidgetType()) ++created;
        }
        // Returning false passes the event on, so counting does not change how the application
        // behaves.
        return false;
    }
};

TEST(InstrumentPanelView, AThousandChangesConstructNoWidget) {
    PanelFixture f;
    // Every part has been shown once, so later changes only update what exists.
    f.source->set(InstrumentSnapshots::awaitingAcceptance());
    // Awaiting acceptance comes first and decode second, so the empty block and the measurement
    // parts have both been built before counting starts.
    f.source->set(InstrumentSnapshots::decode(5));
    // Work still queued from those two updates has to finish before the counter is installed, or
    // it would be counted as part of the loop.
    QApplication::processEvents();
    InstrumentPanelWidgetCounter counter;
    RunSnapshot snapshot = InstrumentSnapshots::seeded(5, 0);
    for (int change = 0; change < 1000; ++change) {
        // The remainder walks round the ladder, so the cells are changed in turn and the index
        // stays in range however many there are.
        auto& cell = snapshot.ladder[static_cast<std::size_t>(change) % snapshot.ladder.size()];
        cell.status = cell.status == LayerCell::Status::done ? LayerCell::Status::computing : LayerCell::Status::done;
        snapshot.appendFlow({static_cast<std::uint64_t>(change + 1), SystemTime{}, 1e6 * (change % 7), 2e6});
        snapshot.telemetry->footprintBytes += 1'000'000;
        // Every fiftieth change, starting with change 0, is serious and the others are fair, so
        // the thermal chip keeps switching both ways during the loop.
        snapshot.telemetry->thermalState = change % 50 == 0 ? ThermalStateName::serious : ThermalStateName::fair;
        snapshot.phase->name = "decode " + std::to_string(change);
        snapshot.cache->hits = *snapshot.cache->hits + 3;
        snapshot.stalls->computeSeconds += 0.5;
        snapshot.stalls->wallSeconds += 0.5;
        // Runs for changes 0, 100 and so on to 900, so the trail grows by ten entries while the
        // panel is showing it.
        if (change % 100 == 0) snapshot.thermalTrail.push_back({ThermalStateName::serious, change * 1.0, "decode"});
        f.source->set(snapshot);
    }
    // Widgets made by queued work would otherwise be missed by the check that follows.
    QApplication::processEvents();
    EXPECT_EQ(counter.created, 0);
    // A thousand samples were appended but the ribbon holds 120, so the flow history is capped and
    // does not grow with the length of the run.
    EXPECT_EQ(f.panel.storage()->ribbon()->samples().size(), 120u);
}

TEST(InstrumentPanelView, AnOpenHelpTipSurvivesUpdates) {
    PanelFixture f;
    f.source->set(InstrumentSnapshots::decode(8));
    HelpTip* tip = nullptr;
    // The tip has no accessor on the panel, so it is found by its accessible name. Renaming that
    // text makes the assertion below fail.
    for (auto* candidate : f.panel.findChildren<HelpTip*>()) {
        if (candidate->accessibleName() == "About byte counts") tip = candidate;
    }
    ASSERT_NE(tip, nullptr);
    tip->click();
    ASSERT_TRUE(tip->showing());
    // Built with the same seed as the snapshot on show, so the updates differ from it just by the
    // edits in the loop.
    RunSnapshot snapshot = InstrumentSnapshots::decode(8);
    for (int change = 0; change < 20; ++change) {
        snapshot.telemetry->footprintBytes += 1;
        // The loop reaches index 19, so the ladder needs at least 20 cells.
        snapshot.ladder[static_cast<std::size_t>(change)].status = LayerCell::Status::done;
        f.source->set(snapshot);
    }
    EXPECT_TRUE(tip->showing());
    // A second click closes the tip again, so it does not stay open past this test.
    tip->click();
}

TEST(InstrumentPanelView, ShareMenuReachesTheServiceWhileTheFileExists) {
    PanelFixture f;
    const auto path = std::filesystem::temp_directory_path() / "instrument-panel-share.ndjson";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before the panel is given its path.
    std::ofstream(path) << "{}\n";
    f.source->set(InstrumentSnapshots::finished(6), InstrumentSnapshots::record(path.string(), true));
    ASSERT_FALSE(f.panel.shareButton()->parentWidget()->isHidden());
    EXPECT_EQ(f.panel.shareButton()->text(), "Share run record with token ids");
    EXPECT_EQ(f.panel.shareButton()->objectName(), "instruments.share-run-record");
    ASSERT_TRUE(f.panel.shareButton()->isEnabled());
    const auto actions = f.panel.shareMenu()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "Show in file manager");
    EXPECT_EQ(actions[1]->text(), "Copy file");
    actions[0]->trigger();
    actions[1]->trigger();
    // Both actions must hand over the record's own path, in the order they were triggered.
    EXPECT_EQ(f.share->calls,
              (std::vector<std::pair<std::string, std::string>>{{"show", path.string()}, {"copy", path.string()}}));
    // The action is triggered directly, past the disabled button, so the file has to be looked for
    // at the moment of sharing and not just when the menu is set up. The button then turns
    // disabled although the source has sent no new snapshot.
    std::filesystem::remove(path);
    actions[1]->trigger();
    EXPECT_EQ(f.share->calls.size(), 2u) << "nothing is shared once the file is gone";
    EXPECT_FALSE(f.panel.shareButton()->isEnabled());
}

// Puts NaN or an infinity into nearly every kind of figure the panel shows, then searches the
// texts for them. Optional and indexed parts are written without checks, so the decode snapshot
// must carry telemetry, stalls, read-ahead, flow, two phase summaries and a thermal trail.
TEST(InstrumentPanelView, BadNumbersNeverReachTheTexts) {
    PanelFixture f;
    auto snapshot = InstrumentSnapshots::decode(7);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    snapshot.telemetry->bytesPerSecond = inf;
    snapshot.telemetry->tokensPerSecond = nan;
    snapshot.telemetry->decodeSeconds = -inf;
    snapshot.telemetry->elapsed = nan;
    snapshot.stalls = StallAccounting{nan, inf, -1, nan};
    snapshot.readAhead->prefetchWaitSeconds = inf;
    snapshot.flow.back().deterministicBytesPerSecond = nan;
    snapshot.flow.front().expertBytesPerSecond = -inf;
    snapshot.ladder[0].wallSeconds = inf;
    snapshot.phaseSummaries[0].terms[0].seconds = nan;
    snapshot.phaseSummaries[1].passSeconds = inf;
    snapshot.thermalTrail[0].atSeconds = nan;
    snapshot.tokens.clear();
    f.source->set(snapshot);
    // grab renders the panel into a pixmap, so the painting code also runs on the bad numbers and
    // not just the code that builds texts.
    f.panel.grab();
    // The word boundaries keep words such as "inference" from matching. A minus sign is not a word
    // character, so the plain "inf" branch also catches "-inf".
    const QRegularExpression bad(QStringLiteral("\\b(nan|inf|-inf)\\b"), QRegularExpression::CaseInsensitiveOption);
    for (auto* widget : f.panel.findChildren<QWidget*>()) {
        // Skips a widget that is hidden itself. A child inside a hidden section does not carry
        // that flag and is still checked.
        if (widget->isHidden()) continue;
        EXPECT_FALSE(bad.match(CVAccessibility::value(widget)).hasMatch())
            << CVAccessibility::value(widget).toStdString();
    }
    // The readouts are built a second time straight from the snapshot, which reaches the
    // provenance text as well. A readout without provenance is matched as an empty string and
    // passes.
    const auto readouts = RateReadouts::of(snapshot);
    for (const auto& readout : readouts.readouts) {
        EXPECT_FALSE(bad.match(QString::fromStdString(readout.value)).hasMatch()) << readout.value;
        EXPECT_FALSE(bad.match(QString::fromStdString(readout.provenance.value_or(""))).hasMatch());
    }
}

// The run controller as the panel's source: its snapshot, no record, and its change notifications.
class InstrumentControllerSource final : public InstrumentSource {
public:
    // The argument has been moved into the member by the time the body runs, so the body must use
    // controller_. The observer ignores which property changed and forwards each change as one
    // plain notification.
    explicit InstrumentControllerSource(std::shared_ptr<RunController> controller)
        : controller_(std::move(controller)) {
        key_ = controller_->addObserver([this](RunController::Property) {
            // The callback is empty until setOnChange is called, and calling an empty
            // std::function throws.
            if (onChange_) onChange_();
        });
    }
    // The observer captured this, so it has to be removed before the object goes. The shared
    // pointer keeps the controller alive long enough for that call.
    ~InstrumentControllerSource() override { controller_->removeObserver(key_); }
    RunSnapshot snapshot() const override { return controller_->snapshot(); }
    std::optional<RunRecordFile> lastRunRecordFile() const override { return std::nullopt; }
    void setOnChange(std::function<void()> onChange) override { onChange_ = std::move(onChange); }

private:
    std::shared_ptr<RunController> controller_;
    std::uint64_t key_ = 0;
    std::function<void()> onChange_;
};

// Nothing here hands the panel a snapshot. The controller changes its own, its observer calls the
// source's callback, and the panel reads the source again, so the final mode shows that the whole
// chain works.
TEST(InstrumentPanelEndToEnd, AMockRunDrivesThePanelToItsMeasurements) {
    // Declared first so that it is destroyed last, after the controller and the panel that depend
    // on it.
    ManualMainExecutor main;
    auto controller = RunController::create(main);
    auto source = std::make_shared<InstrumentControllerSource>(controller);
    InstrumentPanelView panel(source, std::make_shared<InstrumentShareRecorder>());
    panel.resize(360, 1000);
    MockRunner runner(RunnerCapabilities(ModelID{"kimi-k3"}, ArtifactLayout::k3FlagshipLayerStreams, {}, 1000, 10,
                                         std::nullopt, false, false, true, TokenEventGranularity::perPass),
                      {5, 6, 7, 8}, 0.0);
    RunController::Start start;
    start.request.model = ModelID{"kimi-k3"};
    start.request.artifact.root = "/models/kimi-k3";
    start.request.prompt = Prompt::tokenIDs({7});
    start.request.memoryBudgetBytes = 1000;
    start.request.maximumNewTokens = 3;
    start.layerCount = 3;
    // Stands in for a tokenizer: the text is just the number of ids, so three ids give "3".
    start.decodeTokens = [](const std::vector<std::int64_t>& ids) { return std::to_string(ids.size()); };
    controller->start(runner, std::move(start));
    // The test drives the main executor by hand until the run is no longer live. The assertion
    // stops the test here if that state is not reached.
    ASSERT_TRUE(main.pumpUntil([&] { return !controller->snapshot().state.isLive(); }));
    // Not live is also true of a cancelled or refused run, so the finished state is checked
    // separately.
    ASSERT_TRUE(controller->snapshot().state.is<RunSnapshot::State::Finished>());
    EXPECT_EQ(panel.shownMode(), InstrumentPanelMode::measurements);
    const QRegularExpression bad(QStringLiteral("\\b(nan|inf)\\b"), QRegularExpression::CaseInsensitiveOption);
    // Unlike the test with bad numbers, this one checks hidden widgets too.
    for (auto* widget : panel.findChildren<QWidget*>()) {
        EXPECT_FALSE(bad.match(CVAccessibility::value(widget)).hasMatch())
            << CVAccessibility::value(widget).toStdString();
    }
}

}  // namespace
}  // namespace corvane
