/*
 * Turns two optional accountings into shares and texts, then draws them as two-part bars with
 * times beneath a title and a large percentage. The static helpers are pure and take their input
 * as arguments. setAccounting stores the values and decides whether the widget must grow or only
 * repaint. layoutFor then derives the geometry from the stored state, and heightForWidth,
 * resizeEvent and paintEvent all read from it, so the reserved height and the drawn content agree.
 * It keeps no cached layout, so a change to the state needs no invalidation there.
 */
#include "ui/instruments/OverlapMeter.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "display-text/CVFormat.hpp"
#include "run-control/snapshot/RunSnapshot.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVType.hpp"
#include "ui/instruments/InstrumentPainting.hpp"
#include "ui/kit/HelpTip.hpp"

namespace corvane {

namespace {

// overlapSpacing separates blocks vertically, while overlapRowGap is the least horizontal distance
// between the two times before they wrap onto separate lines.
constexpr double overlapSpacing = 8;
constexpr double overlapStallBar = 12;
constexpr double overlapReadAheadBar = 6;
constexpr double overlapRowGap = 12;
constexpr const char* overlapHelpText =
    "Shows the share of the routed-expert phase that was not blocked waiting for model data. It includes compute "
    "and other work, so it is not a disk-utilization measure. When read-ahead evidence exists, the second line "
    "reports how much staged read time finished before demand and the largest staging buffer.";

// The whole is the sum of the two parts, floored at 0.0001 so that two zero parts do not divide by
// zero. Both widths are measured against that same whole.
OverlapMeter::Split overlapSplitOf(double first, double second, double width) {
    const double a = instrumentExtent(first);
    const double b = instrumentExtent(second);
    const double whole = std::max(a + b, 0.0001);
    return {instrumentShare(width, a, whole), instrumentShare(width, b, whole)};
}

}  // namespace

// Absence has two causes, no accounting or no waited share, and callers treat both as not
// reported. A waited share of 0.25 gives 0.75; the floor keeps a waited share above 1 from
// producing a negative result.
std::optional<double> OverlapMeter::overlapShare(const std::optional<StallAccounting>& stalls) {
    if (!stalls) return std::nullopt;
    const auto waited = clampedFraction(*stalls);
    if (!waited) return std::nullopt;
    return std::max(1 - *waited, 0.0);
}

std::string OverlapMeter::figureText(const std::optional<StallAccounting>& stalls) {
    const auto share = overlapShare(stalls);
    return share ? CVFormat::percent(*share, 1) : std::string(CVFormat::missing);
}

std::string OverlapMeter::accessibilitySummary(const std::optional<StallAccounting>& stalls) {
    const auto share = overlapShare(stalls);
    if (!share) return "not reported";
    return CVFormat::percent(*share, 1) + " of the expert phase was not blocked waiting for model data";
}

OverlapMeter::Split OverlapMeter::stallSplit(const StallAccounting& stalls, double width) {
    return overlapSplitOf(stalls.computeSeconds, stalls.computeWaitedOnIOSeconds, width);
}

std::optional<OverlapMeter::Split> OverlapMeter::readAheadSplit(const ReadAheadAccounting& readAhead, double width) {
    if (!overlapFraction(readAhead)) return std::nullopt;
    // Read time that demand did not have to wait for counts as hidden. With 10 s read and 4 s
    // waited, 6 s are hidden. With 12 s waited the difference is negative, so hidden becomes 0 and
    // the wait makes up the whole.
    const double hidden = std::max(readAhead.stageReadSeconds - readAhead.prefetchWaitSeconds, 0.0);
    return overlapSplitOf(hidden, readAhead.prefetchWaitSeconds, width);
}

// The staging peak is reported even without a hidden share; the missing mark then stands in for
// the percentage.
std::string OverlapMeter::readAheadText(const ReadAheadAccounting& readAhead) {
    const auto hidden = overlapFraction(readAhead);
    return (hidden ? CVFormat::percent(*hidden, 1) : std::string(CVFormat::missing)) +
           " of read time hidden, staging peaked at " + CVFormat::bytes(readAhead.peakStagedBytes);
}

// Either kind of evidence is enough. With a staged peak but no hidden share the text line appears
// alone, because readAheadSplit yields no bar.
bool OverlapMeter::showsReadAhead(const std::optional<ReadAheadAccounting>& readAhead) {
    return readAhead.has_value() && (overlapFraction(*readAhead).has_value() || readAhead->peakStagedBytes > 0);
}

std::string OverlapMeter::notWaitingText(const StallAccounting& stalls) {
    return "not waiting " + CVFormat::clockDuration(stalls.computeSeconds);
}

std::string OverlapMeter::waitingText(const StallAccounting& stalls) {
    return "waiting on model data " + CVFormat::clockDuration(stalls.computeWaitedOnIOSeconds);
}

// Positions within the widget for one width. The fields are filled by branch: notReported excludes
// the stall bar and its two times, and parts that are not shown keep their null rectangles.
struct OverlapMeter::Layout {
    double header = 0;
    QRectF notReported;
    QRectF stallBar;
    QPointF notWaiting;
    QPointF waiting;
    QRectF readAheadBar;
    QRectF readAheadText;
    double height = 0;
};

OverlapMeter::OverlapMeter(const QString& title, bool showsHelp, QWidget* parent)
    : InstrumentView(parent), title_(title) {
    setAccessibleName(QStringLiteral("storage overlap meter"));
    // stalls_ is still empty here, so the initial value is "not reported".
    CVAccessibility::setValue(this, instrumentText(accessibilitySummary(stalls_)));
    if (showsHelp) {
        help_ = new HelpTip(QString::fromUtf8(overlapHelpText), HelpTip::defaultAccessibilityLabel("storage overlap"),
                            this);
    }
}

void OverlapMeter::setAccounting(const std::optional<StallAccounting>& stalls,
                                 const std::optional<ReadAheadAccounting>& readAhead) {
    // Read-ahead that would not be shown compares as absent, matching how it is stored below. Two
    // different accountings that both stay hidden therefore cause no repaint.
    if (stalls == stalls_ && (showsReadAhead(readAhead) ? readAhead : std::nullopt) == readAhead_) return;
    // The old height has to be taken before the members change, since heightForWidth reads them.
    const int before = heightForWidth(width());
    stalls_ = stalls;
    // Keeps the rule that readAhead_ holds a value only when it is to be shown, so layoutFor and
    // paintEvent need only test whether it is present.
    readAhead_ = showsReadAhead(readAhead) ? readAhead : std::nullopt;
    const QString value = instrumentText(accessibilitySummary(stalls_));
    if (CVAccessibility::value(this) != value) CVAccessibility::setValue(this, value);
    // The height changes when a section appears or goes, or when longer times wrap; only then does
    // the parent layout need to run again.
    if (heightForWidth(width()) != before) updateGeometry();
    update();
}

// True implies that stalls_ holds a value, which is what permits layoutFor and paintEvent to
// dereference it.
bool OverlapMeter::showsStalls() const { return overlapShare(stalls_).has_value(); }

// Moves y down the widget block by block; where it ends is the height. The text is measured in the
// font used to paint it, so changing a font or string in paintEvent requires the same change here.
OverlapMeter::Layout OverlapMeter::layoutFor(double width) const {
    Layout layout;
    const QFontMetricsF small(CVType::figureSmall());
    // The 14 is the side of the help button placed by resizeEvent, so the header is never lower
    // than the button.
    layout.header = std::max({QFontMetricsF(instrumentEyebrowFont()).height(), QFontMetricsF(CVType::figure()).height(),
                              help_ != nullptr ? 14.0 : 0.0});
    double y = layout.header + overlapSpacing;
    if (!showsStalls()) {
        layout.notReported = QRectF(0, y, width, small.height());
        y += small.height();
    } else {
        layout.stallBar = QRectF(0, y, width, overlapStallBar);
        y += overlapStallBar + overlapSpacing;
        const double a = small.horizontalAdvance(instrumentText(notWaitingText(*stalls_)));
        const double b = small.horizontalAdvance(instrumentText(waitingText(*stalls_)));
        layout.notWaiting = QPointF(0, y);
        // With times 90 and 120 wide, one line needs 90 + 12 + 120 = 222. At width 240 the waiting
        // time starts at x = 120; at width 200 it moves one line down and starts at x = 80.
        if (a + overlapRowGap + b <= width) {
            layout.waiting = QPointF(width - b, y);
            y += small.height();
        } else {
            // Too narrow for one line: the waiting time wraps below, at the trailing edge.
            layout.waiting = QPointF(std::max(width - b, 0.0), y + small.lineSpacing());
            y += small.lineSpacing() + small.height();
        }
    }
    if (readAhead_) {
        y += overlapSpacing;
        if (readAheadSplit(*readAhead_, width)) {
            layout.readAheadBar = QRectF(0, y, width, overlapReadAheadBar);
            y += overlapReadAheadBar + overlapSpacing;
        }
        // The box is practically unlimited in height, so only the width decides the wrapping. The
        // floor of 1 keeps the box from collapsing at zero width, and the text rectangle below
        // uses the same width so that painting wraps alike.
        const QRectF bound = small.boundingRect(QRectF(0, 0, std::max(width, 1.0), 1e6), Qt::TextWordWrap,
                                                instrumentText(readAheadText(*readAhead_)));
        layout.readAheadText = QRectF(0, y, std::max(width, 1.0), bound.height());
        y += bound.height();
    }
    layout.height = y;
    return layout;
}

// Rounds up, because truncating would cut off the last fraction of a pixel row.
int OverlapMeter::heightForWidth(int width) const { return static_cast<int>(std::ceil(layoutFor(width).height)); }

// Places the help button 6 after the title and centres it in the header. Its position depends on
// the title and fonts, not on the accounting, so setAccounting need not move it.
void OverlapMeter::resizeEvent(QResizeEvent*) {
    if (help_ == nullptr) return;
    const double header = layoutFor(width()).header;
    const double titleWidth = instrumentTextSize(instrumentEyebrowFont(), title_).width();
    help_->setGeometry(static_cast<int>(std::ceil(titleWidth + 6)), static_cast<int>((header - 14) / 2), 14, 14);
}

void OverlapMeter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    const auto layout = layoutFor(w);
    const auto titleSize = instrumentTextSize(instrumentEyebrowFont(), title_);
    paintInstrumentText(painter, this, instrumentEyebrowFont(), CVColor::inkTertiary,
                        {0, (layout.header - titleSize.height()) / 2}, title_);
    const QString figure = instrumentText(figureText(stalls_));
    const auto figureSize = instrumentTextSize(CVType::figure(), figure);
    paintInstrumentText(painter, this, CVType::figure(), CVColor::ink,
                        {w - figureSize.width(), (layout.header - figureSize.height()) / 2}, figure);
    // Clipping to one rounded path rounds the outer ends of the bar and leaves the seam between
    // segments straight. The save and restore keep the clip from affecting the text drawn
    // afterwards.
    auto paintSplit = [&](const QRectF& bar, const Split& split, CVDynamicColor first, CVDynamicColor second) {
        painter.save();
        painter.setClipPath(roundedPath(bar, 2));
        fillInstrumentRect(painter, QRectF(bar.left(), bar.top(), split.first, bar.height()), first.resolved(this));
        fillInstrumentRect(painter, QRectF(bar.left() + split.first, bar.top(), split.second, bar.height()),
                           second.resolved(this));
        painter.restore();
    };
    if (!showsStalls()) {
        paintInstrumentText(painter, this, CVType::figureSmall(), CVColor::inkTertiary, layout.notReported.topLeft(),
                            QStringLiteral("Not reported"));
    } else {
        paintSplit(layout.stallBar, stallSplit(*stalls_, w), CVColor::inkTertiary, CVColor::warning);
        paintInstrumentText(painter, this, CVType::figureSmall(), CVColor::inkSecondary, layout.notWaiting,
                            instrumentText(notWaitingText(*stalls_)));
        paintInstrumentText(painter, this, CVType::figureSmall(), CVColor::inkSecondary, layout.waiting,
                            instrumentText(waitingText(*stalls_)));
    }
    if (readAhead_) {
        // The same test at the same width decided in layoutFor whether readAheadBar got a
        // rectangle, so a split here implies a bar to fill.
        if (const auto split = readAheadSplit(*readAhead_, w)) {
            paintSplit(layout.readAheadBar, *split, CVColor::accent, CVColor::warning);
        }
        painter.setFont(CVType::figureSmall());
        painter.setPen(CVColor::inkTertiary.resolved(this));
        painter.drawText(layout.readAheadText, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
                         instrumentText(readAheadText(*readAhead_)));
    }
}

}  // namespace corvane
