/*
 * Shows one run as a scrolling column of status chips, measurement sections, an empty-state block
 * and a share row. The free functions in InstrumentPanelTexts decide from a snapshot what applies;
 * the view builds its widgets once and afterwards only fills, shows or hides them. A change in the
 * source calls refresh, which hands the current snapshot and record file to present. That picks
 * the mode, updates the sections it needs and remembers both values, so an equal pair later costs
 * only a check of the record file.
 */
#include "ui/instruments/InstrumentPanelView.hpp"

#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVSymbols.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/instruments/BudgetGauge.hpp"
#include "ui/instruments/CacheStripView.hpp"
#include "ui/instruments/InstrumentPainting.hpp"
#include "ui/instruments/InstrumentSections.hpp"
#include "ui/instruments/InstrumentSource.hpp"
#include "ui/instruments/InstrumentSymbols.hpp"
#include "ui/instruments/RateReadouts.hpp"
#include "ui/instruments/ShareService.hpp"
#include "ui/instruments/StageHeader.hpp"
#include "ui/kit/HelpTip.hpp"

namespace corvane {

// The panel's empty state: a symbol, a title and a wrapping message, leading-aligned.
class InstrumentEmptyBlock : public QWidget {
public:
    // The title is kept beside the heading widget so that shownEmptyTitle can tell which block is
    // showing.
    InstrumentEmptyBlock(const std::string& symbol, const QString& title, const QString& message, QWidget* parent)
        : QWidget(parent), title_(title) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, CVSpace::m, 0, CVSpace::m);
        column->setSpacing(CVSpace::m);
        column->addWidget(new InstrumentSymbolView(symbol, 24, CVColor::inkTertiary, this), 0, Qt::AlignLeft);
        auto* heading = new CVText(title, CVType::headline(), CVColor::ink, this);
        CVAccessibility::setHeading(heading);
        column->addWidget(heading);
        column->addWidget((new CVText(message, CVType::footnote(), CVColor::inkSecondary, this))->wrapping());
        setAccessibleName(title);
        setAccessibleDescription(message);
    }
    const QString& title() const { return title_; }

private:
    QString title_;
};

namespace {

// The scroll content: the canvas colour behind the column.
class InstrumentPanelCanvas : public QWidget {
public:
    explicit InstrumentPanelCanvas(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The colour is resolved at paint time for this widget rather than stored.
        painter.fillRect(rect(), CVColor::canvas.resolved(this));
    }
};

std::optional<QString> instrumentChipSymbol(const std::optional<std::string>& name) {
    // The chip draws only symbols the design system knows; until it knows one, the chip shows text alone.
    if (!name || !CVSymbols::has(*name)) return std::nullopt;
    return QString::fromStdString(*name);
}

// Order matters: runChips reads entries 7 to 11 as the thermal states and 12 as low power, while 0
// to 6 are the words stateWord can return. buildStatusLine makes one widget per entry, so a chip
// that equals no entry here has no widget to show it.
const std::array<InstrumentRunChip, 13>& instrumentAllRunChips() {
    static const std::array<InstrumentRunChip, 13> chips{{
        {"halted", StatusChipTone::neutral, std::nullopt},
        {"refused", StatusChipTone::neutral, std::nullopt},
        {"idle", StatusChipTone::neutral, std::nullopt},
        {"validating", StatusChipTone::neutral, std::nullopt},
        {"running", StatusChipTone::neutral, std::nullopt},
        {"finished", StatusChipTone::neutral, std::nullopt},
        {"stopped", StatusChipTone::neutral, std::nullopt},
        {"nominal", StatusChipTone::ok, "thermometer.medium"},
        {"fair", StatusChipTone::caution, "thermometer.medium"},
        {"serious", StatusChipTone::refuse, "thermometer.medium"},
        {"critical", StatusChipTone::refuse, "thermometer.medium"},
        {"unknown", StatusChipTone::neutral, "thermometer.medium"},
        {"low power", StatusChipTone::caution, "battery.25"},
    }};
    return chips;
}

// The result indexes accountingChips_ and must follow the order of the statuses array in
// buildStatusLine: 0 not reported, 1 valid, 2 failed.
std::size_t instrumentAccountingIndex(const MetricEvidenceStatus& status) {
    if (std::holds_alternative<MetricEvidenceStatus::Valid>(status.value)) return 1;
    if (std::holds_alternative<MetricEvidenceStatus::Failed>(status.value)) return 2;
    return 0;
}

}  // namespace

// The order of the tests decides. Idle wins over everything else; acceptance is tested before
// liveness, so an accepted run shows its measurements both while it runs and after it ends. A live
// run without acceptance is still waiting, and what remains ended without being accepted.
InstrumentPanelMode InstrumentPanelTexts::mode(const RunSnapshot& snapshot) {
    if (snapshot.state.is<RunSnapshot::State::Idle>()) return InstrumentPanelMode::empty;
    if (snapshot.acceptance) return InstrumentPanelMode::measurements;
    if (snapshot.state.isLive()) return InstrumentPanelMode::awaitingAcceptance;
    return InstrumentPanelMode::notAccepted;
}

std::string InstrumentPanelTexts::stateWord(const RunSnapshot::State& state) {
    using State = RunSnapshot::State;
    if (state.is<State::Halted>()) return "halted";
    if (state.is<State::Refused>()) return "refused";
    if (state.is<State::Idle>()) return "idle";
    if (state.is<State::Validating>()) return "validating";
    if (state.is<State::Running>()) return "running";
    if (state.is<State::Finished>()) return "finished";
    // The fallback for a state that matches none of the tests above.
    return "stopped";
}

std::vector<InstrumentRunChip> InstrumentPanelTexts::runChips(const RunSnapshot& snapshot) {
    // Without telemetry the single chip names the run state. It is built with the neutral tone and
    // no symbol, like the first seven table entries, so that updateStatusLine finds its widget by
    // comparison.
    if (!snapshot.telemetry) return {{stateWord(snapshot.state), StatusChipTone::neutral, std::nullopt}};
    const auto& all = instrumentAllRunChips();
    const std::string thermal(rawValue(snapshot.telemetry->thermalState));
    std::vector<InstrumentRunChip> chips;
    // With telemetry the chips describe the machine instead of the run state. A thermal state of
    // "serious" in low power mode gives entry 9 followed by entry 12; a thermal word that is not
    // in the table adds no chip.
    for (std::size_t i = 7; i < 12; ++i) {
        if (all[i].text == thermal) chips.push_back(all[i]);
    }
    if (snapshot.telemetry->lowPowerMode) chips.push_back(all[12]);
    return chips;
}

bool InstrumentPanelTexts::showsStageHeader(const RunSnapshot& snapshot) {
    // A run that has ended keeps its header as long as a phase is recorded. present narrows this
    // further to the measuring and waiting modes.
    return snapshot.state.isLive() || snapshot.phase.has_value();
}

bool InstrumentPanelTexts::showsShare(const RunSnapshot& snapshot, const std::optional<RunRecordFile>& record) {
    // A live run hides the share row even when a record file is already there.
    return record.has_value() && !snapshot.state.isLive();
}

std::string InstrumentPanelTexts::shareLabel(const RunRecordFile& record) {
    return record.containsTokenIDs ? "Share run record with token ids" : "Share run record";
}

const char* InstrumentPanelTexts::byteCountsHelp() {
    return "Corvane checks that the model-layer bytes and the expert bytes a run reports add up to exactly the total "
           "it reports. That total settles at a pass boundary, so until this run finishes its first pass there is "
           "nothing to check yet and the chip reads pending. Balanced means every reported byte was counted once; "
           "mismatch names the identity that failed.";
}

bool InstrumentPanelTexts::showsAccounting(const RunSnapshot& snapshot) {
    // During a live run the chip appears before there is anything to check; once the run has
    // ended, a status of not reported hides it.
    return snapshot.state.isLive() ||
           !std::holds_alternative<MetricEvidenceStatus::NotReported>(snapshot.accountingCheck().value);
}

bool InstrumentPanelTexts::showsExpertReuse(const RunSnapshot& snapshot) {
    // Asks the strip for its figures, so the section is not shown around an empty row.
    return snapshot.cache.has_value() && !CacheStripView::figures(snapshot.cache).empty();
}

bool InstrumentPanelTexts::showsThermalTrail(const RunSnapshot& snapshot) {
    const auto& trail = snapshot.thermalTrail;
    // A lone nominal sample says nothing worth a section, while a lone "fair" one does. Two or
    // more samples are shown whatever their states, and an empty trail is not.
    return trail.size() > 1 || (trail.size() == 1 && trail[0].state != ThermalStateName::nominal);
}

InstrumentPanelView::InstrumentPanelView(std::shared_ptr<InstrumentSource> source, std::shared_ptr<ShareService> share,
                                         QWidget* parent)
    : QScrollArea(parent), source_(std::move(source)), share_(std::move(share)) {
    // The content follows the viewport's width, so the sections wrap to it; with horizontal
    // scrolling off, there is no other way to reach wider content.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setAccessibleName(QStringLiteral("instrument panel"));
    // Created without a parent; setWidget at the end of the building hands it to the scroll area,
    // which then owns it and the children made below.
    auto* content = new InstrumentPanelCanvas();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(CVSpace::l, CVSpace::l, CVSpace::l, CVSpace::l);
    column->setSpacing(CVSpace::m);

    buildStatusLine(content);
    column->addWidget(statusLine_);
    stage_ = new StageHeader(content);
    column->addWidget(stage_);
    readouts_ = new RateReadoutsView(content);
    column->addWidget(readouts_);
    placeholder_ = new BudgetGaugePlaceholder(content);
    column->addWidget(placeholder_);
    gauge_ = new BudgetGaugeView(content);
    column->addWidget(gauge_);
    timeSplit_ = new TimeSplitSection(content);
    column->addWidget(timeSplit_);
    storage_ = new StorageSection(content);
    column->addWidget(storage_);
    expertReuse_ = new ExpertReuseSection(content);
    column->addWidget(expertReuse_);
    thermal_ = new ThermalTrailSection(content);
    column->addWidget(thermal_);
    // The position in emptyBlocks_ is tied to the mode in present: 0 for empty, 1 for awaiting
    // acceptance, 2 for not accepted.
    emptyBlocks_[0] = new InstrumentEmptyBlock(
        "waveform.path.ecg", QStringLiteral("No measurements yet"),
        QStringLiteral("Send a message to measure decode rate, model data flow, memory use, storage overlap, and "
                       "expert reuse."),
        content);
    emptyBlocks_[1] =
        new InstrumentEmptyBlock("hourglass", QString::fromUtf8("Preparing measurements\u2026"),
                                 QStringLiteral("Metrics will appear after the model accepts this run."), content);
    emptyBlocks_[2] = new InstrumentEmptyBlock(
        "waveform.slash", QStringLiteral("No run measurements"),
        QStringLiteral("The model did not accept this run, so no runtime measurements were recorded."), content);
    for (auto* block : emptyBlocks_) column->addWidget(block);

    shareRow_ = new QWidget(content);
    auto* shareLayout = new QHBoxLayout(shareRow_);
    shareLayout->setContentsMargins(0, CVSpace::s, 0, 0);
    shareButton_ = new QPushButton(shareRow_);
    shareButton_->setObjectName(QStringLiteral("instruments.share-run-record"));
    shareButton_->setFont(CVType::footnote());
    QPixmap icon(14, 14);
    icon.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixmap is handed to the icon.
        QPainter painter(&icon);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(InstrumentSymbols::path("square.and.arrow.up", 14), CVColor::ink.resolved(this));
    }
    shareButton_->setIcon(QIcon(icon));
    shareMenu_ = new QMenu(shareButton_);
    auto* reveal = shareMenu_->addAction(QStringLiteral("Show in file manager"));
    auto* copy = shareMenu_->addAction(QStringLiteral("Copy file"));
    // The file can vanish between the last update and the click, so it is looked up again here. If
    // it is gone, the button is disabled and the action is not run; updateShare enables it again
    // once the file is found.
    const auto withFile = [this](auto action) {
        if (!record_ || !std::filesystem::exists(record_->path)) {
            shareButton_->setEnabled(false);
            return;
        }
        action(record_->path);
    };
    connect(reveal, &QAction::triggered, this,
            [this, withFile] { withFile([this](const std::string& path) { share_->showInFileManager(path); }); });
    connect(copy, &QAction::triggered, this,
            [this, withFile] { withFile([this](const std::string& path) { share_->copyFile(path); }); });
    shareButton_->setMenu(shareMenu_);
    shareLayout->addWidget(shareButton_);
    shareLayout->addStretch(1);
    column->addWidget(shareRow_);
    column->addStretch(1);
    setWidget(content);

    // Puts the widgets into a defined state even without a source, and gives shown_ the value that
    // shownChipTexts reads without testing it.
    present(RunSnapshot{}, std::nullopt);
    if (source_) {
        // The source is shared and may outlive the panel. QPointer turns null when the panel is
        // destroyed, so a late call does nothing.
        QPointer<InstrumentPanelView> guard(this);
        source_->setOnChange([guard] {
            if (guard) guard->refresh();
        });
        // Reads the current state at once instead of waiting for the first change.
        refresh();
    }
}

InstrumentPanelView::~InstrumentPanelView() {
    // Withdraws the callback, since other owners may keep the source alive after the panel.
    if (source_) source_->setOnChange(nullptr);
}

// Needs a source: the constructor calls it, and registers the callback that does, only after
// testing source_.
void InstrumentPanelView::refresh() { present(source_->snapshot(), source_->lastRunRecordFile()); }

void InstrumentPanelView::buildStatusLine(QWidget* content) {
    statusLine_ = new QWidget(content);
    auto* row = new QHBoxLayout(statusLine_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(CVSpace::s);
    // One widget is made per possible chip and hidden, so later updates only switch visibility and
    // the order in the row stays that of the table.
    for (const auto& chip : instrumentAllRunChips()) {
        auto* widget = new StatusChip(QString::fromStdString(chip.text), chip.tone,
                                      instrumentChipSymbol(chip.systemImage), statusLine_);
        if (chip.systemImage == std::optional<std::string>("thermometer.medium")) {
            widget->setAccessibleName(QStringLiteral("thermal state"));
            CVAccessibility::setValue(widget,
                                      QString::fromStdString(chip.text) + QStringLiteral(", reported by this run"));
        }
        widget->hide();
        row->addWidget(widget, 0, Qt::AlignVCenter);
        // The chip is stored beside its widget because updateStatusLine looks widgets up by chip
        // value.
        runChips_.emplace_back(chip, widget);
    }
    row->addStretch(1);
    // Same order as the results of instrumentAccountingIndex. No failure is known yet, so
    // updateStatusLine supplies the failed chip's tool tip and spoken texts when one occurs.
    const std::array<MetricEvidenceStatus, 3> statuses{MetricEvidenceStatus::notReported(),
                                                       MetricEvidenceStatus::valid(), MetricEvidenceStatus::failed("")};
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        accountingChips_[i] = makeAccountingStatusChip(statuses[i], statusLine_);
        accountingChips_[i]->hide();
        row->addWidget(accountingChips_[i], 0, Qt::AlignVCenter);
    }
    byteCountsHelp_ = new HelpTip(QString::fromUtf8(InstrumentPanelTexts::byteCountsHelp()),
                                  HelpTip::defaultAccessibilityLabel(QStringLiteral("byte counts")), statusLine_);
    row->addWidget(byteCountsHelp_, 0, Qt::AlignVCenter);
}

void InstrumentPanelView::updateStatusLine(const RunSnapshot& snapshot) {
    const auto chips = InstrumentPanelTexts::runChips(snapshot);
    for (auto& [chip, widget] : runChips_) {
        const bool shown = std::find(chips.begin(), chips.end(), chip) != chips.end();
        // isHidden reports the widget's own flag, so this works while the panel is off screen,
        // where isVisible would be false for everything. The two values being equal means the
        // widget is in the wrong state: wanted and hidden, or unwanted and not hidden. setVisible
        // is called only then.
        if (shown == widget->isHidden()) widget->setVisible(shown);
    }
    const auto status = snapshot.accountingCheck();
    // The array's size stands for "no chip": it equals no index in the loop below, so the
    // accounting chips are all hidden, and the help button goes with them.
    const std::size_t index =
        InstrumentPanelTexts::showsAccounting(snapshot) ? instrumentAccountingIndex(status) : accountingChips_.size();
    if ((index < accountingChips_.size()) == byteCountsHelp_->isHidden())
        byteCountsHelp_->setVisible(index < accountingChips_.size());
    for (std::size_t i = 0; i < accountingChips_.size(); ++i) {
        if ((i == index) == accountingChips_[i]->isHidden()) accountingChips_[i]->setVisible(i == index);
    }
    // The failed chip was built before any failure was known, so its help is taken from the
    // current status; the other two keep what they were built with.
    if (index == 2) {
        const auto presentation = accountingChipPresentation(status);
        auto* chip = accountingChips_[2];
        if (chip->toolTip() != presentation.help) {
            chip->setToolTip(presentation.help);
            CVAccessibility::setHint(chip, presentation.help);
            CVAccessibility::setValue(chip, presentation.accessibilityValue);
        }
    }
}

void InstrumentPanelView::updateShare(const RunSnapshot& snapshot, const std::optional<RunRecordFile>& record) {
    // Stored before the early return, because the menu actions read record_ when clicked and
    // present compares against it on the next call.
    record_ = record;
    const bool shows = InstrumentPanelTexts::showsShare(snapshot, record);
    if (shows == shareRow_->isHidden()) shareRow_->setVisible(shows);
    if (!shows) return;
    // Dereferencing is allowed here because showsShare is true only when there is a record.
    const QString label = QString::fromStdString(InstrumentPanelTexts::shareLabel(*record));
    if (shareButton_->text() != label) {
        shareButton_->setText(label);
        shareButton_->setAccessibleName(label);
    }
    // A missing file leaves the row in place with its button disabled, and a file that returns
    // enables it again.
    const bool exists = std::filesystem::exists(record->path);
    if (exists != shareButton_->isEnabled()) shareButton_->setEnabled(exists);
}

void InstrumentPanelView::present(const RunSnapshot& snapshot, const std::optional<RunRecordFile>& record) {
    // On the first call shown_ is empty, so that call always goes through. record_ must be
    // compared before updateShare overwrites it.
    if (shown_ && *shown_ == snapshot && record_ == record) {
        updateShare(snapshot, record);  // the file may have gone
        return;
    }
    const auto mode = InstrumentPanelTexts::mode(snapshot);
    mode_ = mode;
    const bool measuring = mode == InstrumentPanelMode::measurements;
    const auto setShown = [](QWidget* widget, bool shown) {
        if (shown == widget->isHidden()) widget->setVisible(shown);
    };
    setShown(statusLine_, mode != InstrumentPanelMode::empty);
    if (mode != InstrumentPanelMode::empty) updateStatusLine(snapshot);
    const bool stage = (measuring || mode == InstrumentPanelMode::awaitingAcceptance) &&
                       InstrumentPanelTexts::showsStageHeader(snapshot);
    // Filled before it is shown, so the header does not appear with an earlier run's content.
    if (stage) stage_->setSnapshot(snapshot);
    setShown(stage_, stage);
    if (measuring) {
        readouts_->setSnapshot(snapshot);
        // Only one of the two widgets is filled: the gauge with telemetry, the placeholder
        // without. The matching setShown calls further down hide the other, so new conditions must
        // be changed in both places.
        if (snapshot.telemetry) {
            gauge_->setGauge(BudgetGauge::from(*snapshot.telemetry, snapshot.budgetBreached));
        } else {
            placeholder_->setAcceptance(snapshot.acceptance);
        }
        // Computed once, so the section's content and its visibility rest on the same summaries.
        const auto summaries = snapshot.passSummaries();
        timeSplit_->setSummaries(summaries);
        setShown(timeSplit_, !summaries.empty());
        storage_->setSnapshot(snapshot);
        expertReuse_->setCache(snapshot.cache);
        thermal_->setTrail(snapshot.thermalTrail);
        setShown(expertReuse_, InstrumentPanelTexts::showsExpertReuse(snapshot));
        setShown(thermal_, InstrumentPanelTexts::showsThermalTrail(snapshot));
    } else {
        // These three depend on the run's data as well as on the mode, so their visibility is set
        // in both branches; the sections below follow from the mode and telemetry alone.
        setShown(timeSplit_, false);
        setShown(expertReuse_, false);
        setShown(thermal_, false);
    }
    setShown(readouts_, measuring);
    setShown(placeholder_, measuring && !snapshot.telemetry);
    setShown(gauge_, measuring && snapshot.telemetry.has_value());
    setShown(storage_, measuring);
    setShown(emptyBlocks_[0], mode == InstrumentPanelMode::empty);
    setShown(emptyBlocks_[1], mode == InstrumentPanelMode::awaitingAcceptance);
    setShown(emptyBlocks_[2], mode == InstrumentPanelMode::notAccepted);
    // Runs in every mode, so a record can be offered even while an empty block is showing,
    // provided the run is not live.
    updateShare(snapshot, record);
    // Set last; together with record_ it is what the next call is compared with.
    shown_ = snapshot;
}

std::vector<std::string> InstrumentPanelView::shownChipTexts() const {
    std::vector<std::string> texts;
    // present skips updateStatusLine in the empty mode, so chips inside the hidden row may still
    // carry a shown flag from before.
    if (statusLine_->isHidden()) return texts;
    for (const auto& chip : InstrumentPanelTexts::runChips(*shown_)) {
        for (const auto& [known, widget] : runChips_) {
            // A chip counts only if the snapshot asks for it and its widget is really switched on.
            if (known == chip && !widget->isHidden()) texts.push_back(chip.text);
        }
    }
    return texts;
}

std::string InstrumentPanelView::shownAccountingText() const {
    for (auto* chip : accountingChips_) {
        if (!chip->isHidden()) {
            // The text is worked out from the current status rather than read from the widget; the
            // loop only establishes that one of the accounting chips is switched on.
            return accountingChipPresentation(shown_ ? shown_->accountingCheck() : MetricEvidenceStatus::notReported())
                .text.toStdString();
        }
    }
    return "";
}

QString InstrumentPanelView::shownEmptyTitle() const {
    for (auto* block : emptyBlocks_) {
        if (!block->isHidden()) return block->title();
    }
    // Reached while measurements are shown, when none of the blocks applies.
    return {};
}

}  // namespace corvane
