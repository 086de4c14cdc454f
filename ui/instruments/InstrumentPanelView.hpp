// The instrument panel of one conversation's current or latest run: status line, stage, rates,
// footprint, time split, storage, expert reuse and thermal trail, or the empty state that fits;
// and the run record's share button after a run. Built once, updated in place on every change.
#pragma once

#include <QScrollArea>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run-control/snapshot/RunSnapshot.hpp"
#include "run-control/traces/RunTraceRecorder.hpp"
#include "ui/kit/StatusChip.hpp"

class QMenu;
class QPushButton;

namespace corvane {

class BudgetGaugePlaceholder;
class BudgetGaugeView;
class ExpertReuseSection;
class HelpTip;
class InstrumentEmptyBlock;
class InstrumentSource;
class RateReadoutsView;
class ShareService;
class StageHeader;
class StorageSection;
class ThermalTrailSection;
class TimeSplitSection;

enum class InstrumentPanelMode { empty, measurements, awaitingAcceptance, notAccepted };

struct InstrumentRunChip {
    std::string text;
    StatusChipTone tone = StatusChipTone::neutral;
    std::optional<std::string> systemImage;
    bool operator==(const InstrumentRunChip&) const = default;
};

struct InstrumentPanelTexts {
    static InstrumentPanelMode mode(const RunSnapshot& snapshot);
    // "halted", "refused", "idle", "validating", "running", "finished", "stopped".
    static std::string stateWord(const RunSnapshot::State& state);
    // The state chip without telemetry; else the thermal chip and, in low power mode, "low power".
    static std::vector<InstrumentRunChip> runChips(const RunSnapshot& snapshot);
    static bool showsStageHeader(const RunSnapshot& snapshot);
    // Only with a record and while no run is live.
    static bool showsShare(const RunSnapshot& snapshot, const std::optional<RunRecordFile>& record);
    static std::string shareLabel(const RunRecordFile& record);
    static const char* byteCountsHelp();
    // The byte-count chip: while a run is live, or once its counts settled; a run that ended before
    // its first pass boundary has nothing that will settle, so it shows none.
    static bool showsAccounting(const RunSnapshot& snapshot);
    // Expert reuse, when the strip has a figure to show (a cache with no hits and no misses has none).
    static bool showsExpertReuse(const RunSnapshot& snapshot);
    // The thermal trail, when it says more than the thermal chip: a change of state, or a state
    // other than nominal.
    static bool showsThermalTrail(const RunSnapshot& snapshot);
};

class InstrumentPanelView : public QScrollArea {
public:
    // Reads `source` now and after each change it reports; `share` serves the share menu.
    InstrumentPanelView(std::shared_ptr<InstrumentSource> source, std::shared_ptr<ShareService> share,
                        QWidget* parent = nullptr);
    ~InstrumentPanelView() override;

    // Shows the two inputs (what a change of the source does).
    void present(const RunSnapshot& snapshot, const std::optional<RunRecordFile>& record);

    InstrumentPanelMode shownMode() const { return mode_; }
    // The texts of the run chips shown, left to right.
    std::vector<std::string> shownChipTexts() const;
    std::string shownAccountingText() const;
    QPushButton* shareButton() const { return shareButton_; }
    QMenu* shareMenu() const { return shareMenu_; }
    StageHeader* stageHeader() const { return stage_; }
    RateReadoutsView* readouts() const { return readouts_; }
    BudgetGaugeView* gauge() const { return gauge_; }
    BudgetGaugePlaceholder* gaugePlaceholder() const { return placeholder_; }
    TimeSplitSection* timeSplit() const { return timeSplit_; }
    StorageSection* storage() const { return storage_; }
    ExpertReuseSection* expertReuse() const { return expertReuse_; }
    ThermalTrailSection* thermalTrail() const { return thermal_; }
    // The visible empty-state block's title, or empty.
    QString shownEmptyTitle() const;

private:
    void refresh();
    void buildStatusLine(QWidget* content);
    void updateStatusLine(const RunSnapshot& snapshot);
    void updateShare(const RunSnapshot& snapshot, const std::optional<RunRecordFile>& record);

    std::shared_ptr<InstrumentSource> source_;
    std::shared_ptr<ShareService> share_;
    InstrumentPanelMode mode_ = InstrumentPanelMode::empty;
    std::optional<RunSnapshot> shown_;
    std::optional<RunRecordFile> record_;

    QWidget* statusLine_ = nullptr;
    std::vector<std::pair<InstrumentRunChip, StatusChip*>> runChips_;
    std::array<StatusChip*, 3> accountingChips_{};
    HelpTip* byteCountsHelp_ = nullptr;
    StageHeader* stage_ = nullptr;
    RateReadoutsView* readouts_ = nullptr;
    BudgetGaugePlaceholder* placeholder_ = nullptr;
    BudgetGaugeView* gauge_ = nullptr;
    TimeSplitSection* timeSplit_ = nullptr;
    StorageSection* storage_ = nullptr;
    ExpertReuseSection* expertReuse_ = nullptr;
    ThermalTrailSection* thermal_ = nullptr;
    std::array<InstrumentEmptyBlock*, 3> emptyBlocks_{};
    QWidget* shareRow_ = nullptr;
    QPushButton* shareButton_ = nullptr;
    QMenu* shareMenu_ = nullptr;
};

}  // namespace corvane
