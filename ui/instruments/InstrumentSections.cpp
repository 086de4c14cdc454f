/*
 * Builds and paints four blocks of a run's measurements and holds their wording. The two cards
 * inherit a padded column and a painted background from InstrumentCard; expert reuse and the
 * thermal trail are bare widgets without one. Child widgets are created in the constructors, and
 * the setters then change only data and visibility, so they can be called as often as the snapshot
 * changes. The thermal trail has no children: it turns transitions into text lines that its size
 * hint, painting and accessible value share.
 */
#include "ui/instruments/InstrumentSections.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "display-text/CVFormat.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/instruments/ByteFlowRibbon.hpp"
#include "ui/instruments/CacheStripView.hpp"
#include "ui/instruments/InstrumentPainting.hpp"
#include "ui/instruments/OverlapMeter.hpp"
#include "ui/instruments/PhaseSplitBar.hpp"
#include "ui/kit/HelpTip.hpp"

namespace corvane {

namespace {

// Used both as the visible placeholder line and inside its spoken value, so that the two agree.
constexpr const char* waitingForFlowText = "Waiting for the first half-second window";

// A title in the eyebrow style with a help tip beside it; a card header marks the title as a heading.
QWidget* sectionHeaderRow(const QString& title, CVDynamicColor color, bool heading, const char* help,
                          const QString& subject, QWidget* parent) {
    // The row belongs to the parent, and the label and help tip belong to the row, so callers
    // delete nothing. They still have to add the row to a layout.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(CVSpace::xs);
    auto* text = makeEyebrow(title, color, row);
    if (heading) CVAccessibility::setHeading(text);
    layout->addWidget(text, 0, Qt::AlignVCenter);
    layout->addWidget(new HelpTip(QString::fromUtf8(help), HelpTip::defaultAccessibilityLabel(subject), row), 0,
                      Qt::AlignVCenter);
    // The stretch takes the spare width, which keeps the tip beside the title.
    layout->addStretch(1);
    return row;
}

}  // namespace

const char* InstrumentSectionTexts::timeSplitHelp() {
    return "Splits each completed pass's wall time into the parts the model measured while it ran \u2014 waiting for "
           "weights, computing, checking and reclaiming. Prefill is the prompt; decode is the mean of the passes that "
           "followed it. The last slice is the time no measurement claimed, and it is shown at its real size rather "
           "than hidden.";
}

const char* InstrumentSectionTexts::storageHelp() {
    return "Two views of what this run is getting out of storage. Data flow is successful model-weight reads "
           "completed into Corvane in fixed half-second windows \u2014 model layers are shared weights, experts are "
           "routed weights, and cached reads count, so it is process data flow rather than drive or network speed. "
           "Overlap is the share of the routed-expert phase that was not blocked waiting for that data; it includes "
           "compute, so it is not a disk-utilization measure. When read-ahead evidence exists, the last line reports "
           "how much staged read time finished before demand and the largest staging buffer.";
}

// Narrower than storageHelp because it belongs to the placeholder's own sub-header, where neither
// overlap nor read-ahead is shown.
const char* InstrumentSectionTexts::dataFlowHelp() {
    return "Shows successful model-weight reads completed into Corvane in fixed half-second windows. Model layers are "
           "shared weights; experts are routed weights. Cached reads count too, so this is comparable process data "
           "flow, not drive or network speed.";
}

const char* InstrumentSectionTexts::expertReuseHelp() {
    return "Shows whether routed expert weights were reused from memory or loaded from storage. When reuse is "
           "disabled for the current run, it says Off and reports storage loads instead of a misleading "
           "zero-percent hit rate.";
}

std::string InstrumentSectionTexts::thermalLine(const ThermalTransition& transition) {
    return std::string(rawValue(transition.state)) + " at " + CVFormat::clockDuration(transition.atSeconds) +
           " during " + transition.phase;
}

// The presence test must come first because the second operand dereferences stalls. Accounting
// that is present but yields no fraction also counts as nothing to show.
bool InstrumentSectionTexts::showsOverlap(const RunSnapshot& snapshot) {
    return snapshot.stalls && clampedFraction(*snapshot.stalls).has_value();
}

InstrumentCard::InstrumentCard(QWidget* parent) : QWidget(parent) {
    // Constructing the layout on the card makes widgets added through column() children of the
    // card. Subclasses append in their constructors, and the order of those calls is the order
    // from top to bottom.
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(CVSpace::m, CVSpace::m, CVSpace::m, CVSpace::m);
    column_->setSpacing(CVSpace::m);
}

void InstrumentCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Colours are resolved against this widget at each paint rather than stored, so a repaint is
    // enough to pick up a changed appearance.
    paintCardBackground(painter, QRectF(rect()), CVColor::surface.resolved(this), CVColor::track.resolved(this),
                        CVRadius::card);
}

TimeSplitSection::TimeSplitSection(QWidget* parent) : InstrumentCard(parent) {
    setAccessibleName(QStringLiteral("where the time went"));
    column()->addWidget(sectionHeaderRow(QStringLiteral("Where the time went"), CVColor::inkSecondary, true,
                                         InstrumentSectionTexts::timeSplitHelp(), QStringLiteral("where the time went"),
                                         this));
    // These summaries only satisfy the bar's constructor; both bars stay hidden until setSummaries
    // supplies real ones. Creating them now means that updates never add or remove layout items.
    bars_[0] = new PhaseSplitBar(RunPhaseSummary(RunPassKind::prefill, std::nullopt, 1, 0, {}), 3, this);
    bars_[1] = new PhaseSplitBar(RunPhaseSummary(RunPassKind::decode, std::nullopt, 1, 0, {}), 3, this);
    for (auto* bar : bars_) {
        bar->hide();
        column()->addWidget(bar);
    }
}

void TimeSplitSection::setSummaries(const std::vector<RunPhaseSummary>& summaries) {
    // Bars are filled by position, not by pass kind. A list holding just a decode summary puts it
    // in bars_[0], names that bar "decode" and hides bars_[1]. Entries past the second have no bar
    // and are ignored.
    for (std::size_t i = 0; i < bars_.size(); ++i) {
        if (i < summaries.size()) {
            bars_[i]->setSummary(summaries[i]);
            bars_[i]->setObjectName(summaries[i].passKind == RunPassKind::prefill ? QStringLiteral("prefill")
                                                                                  : QStringLiteral("decode"));
        }
        // Runs for bars without data too, so a bar left from an earlier run disappears when the
        // list gets shorter.
        bars_[i]->setVisible(i < summaries.size());
    }
}

StorageSection::StorageSection(QWidget* parent) : InstrumentCard(parent) {
    setAccessibleName(QStringLiteral("storage"));
    column()->addWidget(sectionHeaderRow(QStringLiteral("Storage"), CVColor::inkSecondary, true,
                                         InstrumentSectionTexts::storageHelp(), QStringLiteral("storage"), this));
    ribbon_ = new ByteFlowRibbon(22, QStringLiteral("Data flow"), false, this);
    // The starting state matches a snapshot without flow: ribbon and meter hidden, placeholder
    // not. The card therefore has its waiting text before the first setSnapshot.
    ribbon_->hide();
    column()->addWidget(ribbon_);
    placeholder_ = new QWidget(this);
    auto* stack = new QVBoxLayout(placeholder_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(CVSpace::xs);
    stack->addWidget(sectionHeaderRow(QStringLiteral("Data flow"), CVColor::inkTertiary, false,
                                      InstrumentSectionTexts::dataFlowHelp(), QStringLiteral("Data flow"),
                                      placeholder_));
    stack->addWidget(
        new CVText(QString::fromUtf8(waitingForFlowText), CVType::figureSmall(), CVColor::inkTertiary, placeholder_));
    placeholder_->setAccessibleName(QStringLiteral("Data flow"));
    CVAccessibility::setValue(placeholder_, QStringLiteral("pending: ") + QString::fromUtf8(waitingForFlowText));
    column()->addWidget(placeholder_);
    overlap_ = new OverlapMeter(QStringLiteral("Overlap"), false, this);
    overlap_->hide();
    column()->addWidget(overlap_);
}

void StorageSection::setSnapshot(const RunSnapshot& snapshot) {
    // Samples are passed on even when empty, so the ribbon also learns that they are gone. The two
    // visibility calls test opposite conditions, so the ribbon and the placeholder never show
    // together.
    ribbon_->setSamples(snapshot.flow);
    ribbon_->setVisible(!snapshot.flow.empty());
    placeholder_->setVisible(snapshot.flow.empty());
    const bool overlap = InstrumentSectionTexts::showsOverlap(snapshot);
    // Without a usable share the meter is not updated, only hidden. When there is one, the figures
    // go in before the meter is shown.
    if (overlap) overlap_->setAccounting(snapshot.stalls, snapshot.readAhead);
    overlap_->setVisible(overlap);
}

ExpertReuseSection::ExpertReuseSection(QWidget* parent) : QWidget(parent) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(CVSpace::xs);
    stack->addWidget(sectionHeaderRow(QStringLiteral("Expert reuse"), CVColor::inkTertiary, false,
                                      InstrumentSectionTexts::expertReuseHelp(), QStringLiteral("expert reuse"), this));
    strip_ = new CacheStripView(std::nullopt, this);
    stack->addWidget(strip_);
}

// An empty optional is forwarded as it is. The section does not hide itself, so its visibility is
// up to its owner.
void ExpertReuseSection::setCache(const std::optional<CacheStrip>& cache) { strip_->setCache(cache); }

ThermalTrailSection::ThermalTrailSection(QWidget* parent) : QWidget(parent) {
    // With a fixed vertical policy the layout keeps to the height from sizeHint, which grows with
    // the number of lines.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ThermalTrailSection::setTrail(const std::vector<ThermalTransition>& trail) {
    std::vector<QString> lines;
    lines.reserve(trail.size());
    for (const auto& transition : trail)
        lines.push_back(instrumentText(InstrumentSectionTexts::thermalLine(transition)));
    // Compares finished texts, not transitions, so a difference that the text does not show causes
    // no repaint.
    if (lines == lines_) return;
    // Must be taken before the move below, after which the contents of the local list can no
    // longer be relied on.
    const bool countChanged = lines.size() != lines_.size();
    lines_ = std::move(lines);
    QStringList all;
    for (const auto& line : lines_) all << line;
    setAccessibleName(QStringLiteral("Thermal trail"));
    // The lines are painted rather than being child widgets, so this joined value is what
    // assistive technologies get to read.
    CVAccessibility::setValue(this, all.join(QStringLiteral("; ")));
    // A different line count means a different height, so the layout must ask for the hint again.
    // A repaint alone would stay within the old height and could cut off a new last line.
    if (countChanged) updateGeometry();
    update();
}

QSize ThermalTrailSection::sizeHint() const {
    const double label = QFontMetricsF(instrumentEyebrowFont()).height();
    const double line = QFontMetricsF(CVType::figureSmall()).height();
    double width = instrumentTextSize(instrumentEyebrowFont(), QStringLiteral("Thermal trail")).width();
    for (const auto& text : lines_) width = std::max(width, instrumentTextSize(CVType::figureSmall(), text).width());
    const double height = label + static_cast<double>(lines_.size()) * (CVSpace::xs + line);
    // Rounded up because font metrics can be fractional and truncating them could clip the text.
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

void ThermalTrailSection::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintInstrumentText(painter, this, instrumentEyebrowFont(), CVColor::inkTertiary, {0, 0},
                        QStringLiteral("Thermal trail"));
    // Holds the top edge of the next text. The gap is added before each line, so none trails the
    // last one and the total equals the height in sizeHint.
    double y = QFontMetricsF(instrumentEyebrowFont()).height();
    const double line = QFontMetricsF(CVType::figureSmall()).height();
    for (const auto& text : lines_) {
        y += CVSpace::xs;
        paintInstrumentText(painter, this, CVType::figureSmall(), CVColor::inkSecondary, {0, y}, text);
        y += line;
    }
}

}  // namespace corvane
