/*
 * Shows where the time of a pass went, as one stacked bar over a legend of the highest-ranked
 * terms. The static functions turn a summary into titles, legend rows and bar segments. refresh
 * caches the legend rows and updates the accessible texts, and must run after each change of
 * summary_. layoutFor measures the cached rows, and painting, hit testing and heightForWidth all
 * use its result. The bar includes every ranked term, while the legend is cut to a limit, so the
 * two can differ in number.
 */
#include "ui/instruments/PhaseSplitBar.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "display-text/CVFormat.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVType.hpp"
#include "ui/instruments/InstrumentPainting.hpp"

namespace corvane {

namespace {

// The name is a view that owns nothing; the table fills it from string literals, which live as
// long as the program.
struct PhaseSplitColorEntry {
    std::string_view name;
    CVDynamicColor color;
};

// Related terms share a hue and differ in opacity. The table is built once, on the first call.
// Adding a row means raising the 22 in both the return type and the declaration.
const std::array<PhaseSplitColorEntry, 22>& phaseSplitColorTable() {
    static const std::array<PhaseSplitColorEntry, 22> table{{
        {"unattributed", CVColor::track},
        {"deterministicRead", CVColor::sky},
        {"outputHeadRead", CVColor::sky.withOpacity(0.6)},
        {"expertIOWait", CVColor::warning},
        {"stagerWait", CVColor::warning.withOpacity(0.55)},
        {"stagedRead", CVColor::warning.withOpacity(0.35)},
        {"expertGatherCompute", CVColor::experts},
        {"lightningIndexer", CVColor::experts.withOpacity(0.72)},
        {"expertOther", CVColor::experts.withOpacity(0.5)},
        {"attentionBarrier", CVColor::accent},
        {"sparseAttention", CVColor::accent.withOpacity(0.72)},
        {"outputHeadCompute", CVColor::accent.withOpacity(0.5)},
        {"activationScaleSync", CVColor::teal},
        {"routingSelect", CVColor::teal.withOpacity(0.62)},
        {"gpuWait", CVColor::emerald},
        {"gpuSubmit", CVColor::emerald.withOpacity(0.55)},
        {"tileDigest", CVColor::violet},
        {"tileAdoption", CVColor::violet.withOpacity(0.7)},
        {"finitenessSweep", CVColor::violet.withOpacity(0.45)},
        {"reclaim", CVColor::slate},
        {"layerArtifactSetup", CVColor::slate.withOpacity(0.7)},
        {"expertBackendLifecycle", CVColor::slate.withOpacity(0.45)},
    }};
    return table;
}

constexpr qreal phaseSplitBarHeight = 12;
constexpr qreal phaseSplitSpacing = 4;
constexpr qreal phaseSplitSwatch = 8;
constexpr qreal phaseSplitItemGap = 8;
// Least width of the share column; shorter shares are padded to it so that the per-pass times
// beside them line up.
constexpr qreal phaseSplitShareWidth = 30;

}  // namespace

// A fixed hash, unlike std::hash, whose values may differ between library implementations. "ab"
// gives 97 * 31 + 98 = 3105. Reducing at each step keeps the intermediate value within 32 bits,
// and the cast gives bytes above 127 the same value whether or not char is signed.
std::uint32_t phaseTermHash(std::string_view name) {
    std::uint32_t h = 0;
    for (const char c : name) h = (h * 31 + static_cast<unsigned char>(c)) % 65536;
    return h;
}

// A name outside the table still gets a repeatable colour: "ab" hashes to 3105, and 3105 % 6 = 3
// selects violet. Different names may share a colour, and resizing or reordering the palette
// recolours such terms.
CVDynamicColor phaseTermColor(std::string_view name) {
    for (const auto& entry : phaseSplitColorTable()) {
        if (entry.name == name) return entry.color;
    }
    static const std::array<CVDynamicColor, 6> palette{CVColor::accent, CVColor::emerald, CVColor::experts,
                                                       CVColor::violet, CVColor::slate,   CVColor::teal};
    return palette[phaseTermHash(name) % palette.size()];
}

std::string PhaseSplitBar::title(RunPassKind passKind, std::int64_t passCount) {
    if (passKind == RunPassKind::prefill) return "Prefill";
    if (passCount < 2) return "Decode";
    return "Decode, mean of " + std::to_string(passCount) + " passes";
}

// passSeconds is a total over the passes: 12 s over 8 passes gives 1.5 s. A count below 1 returns
// the total undivided, in step with phaseSplitPerPass, which raises the divisor to 1.
double PhaseSplitBar::meanPassSeconds(const RunPhaseSummary& summary) {
    if (summary.passCount < 1) return summary.passSeconds;
    return summary.passSeconds / static_cast<double>(summary.passCount);
}

// The unattributed term does not use up the limit and goes last whatever its rank. With a limit of
// 2, the ranking A, unattributed, B, C becomes A, B, unattributed. The loop continues after the
// limit is reached because the unattributed term may rank lower still.
std::vector<RunPhaseTerm> PhaseSplitBar::legendTerms(const RunPhaseSummary& summary, int namedTermLimit) {
    const auto limit = static_cast<std::size_t>(std::max(namedTermLimit, 0));
    std::vector<RunPhaseTerm> named;
    std::vector<RunPhaseTerm> rest;
    for (auto& term : summary.rankedTerms()) {
        if (term.name == RunPhaseTermName::unattributed) {
            rest.push_back(std::move(term));
        } else if (named.size() < limit) {
            named.push_back(std::move(term));
        }
    }
    named.insert(named.end(), rest.begin(), rest.end());
    return named;
}

std::string PhaseSplitBar::passTime(double seconds) {
    // Written as a negated comparison so that NaN also takes this path, along with zero and
    // negative values.
    if (!(seconds > 0) || seconds >= 0.01) return CVFormat::seconds(seconds);
    // Anything smaller would round to "0.0 ms" and look like no time at all. From here up, 0.0042
    // s prints as "4.2 ms", and since values stay under 0.01 s the text easily fits the buffer.
    if (seconds < 0.00005) return "<0.1 ms";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
    return text;
}

namespace {

double phaseSplitPerPass(const RunPhaseSummary& summary, double seconds) {
    return seconds / static_cast<double>(std::max<std::int64_t>(summary.passCount, 1));
}

}  // namespace

// The time shown is per pass but the share is total over total, which is the same ratio. For a
// term of 3 s in a 12 s total over 8 passes, the time is 0.375 s and the share 0.25.
std::vector<PhaseSplitBar::LegendRow> PhaseSplitBar::legendRows(const RunPhaseSummary& summary, int namedTermLimit) {
    std::vector<LegendRow> rows;
    for (const auto& term : legendTerms(summary, namedTermLimit)) {
        LegendRow row;
        row.name = term.name;
        row.displayName = RunPhaseTermName::displayName(term.name);
        row.perPass = passTime(phaseSplitPerPass(summary, term.seconds));
        // Without a positive total the share stays an empty string, which avoids a division by
        // zero; the row and its time still appear.
        if (summary.passSeconds > 0) row.share = CVFormat::percent(term.seconds / summary.passSeconds, 0);
        row.help = RunPhaseTermName::explanation(term.name).value_or("");
        rows.push_back(std::move(row));
    }
    return rows;
}

// Goes through legendTerms with the same limit as the visible legend, so the spoken terms and
// their order match it.
std::string PhaseSplitBar::accessibilitySummary(const RunPhaseSummary& summary, int namedTermLimit) {
    if (!(summary.passSeconds > 0)) return "not reported";
    std::string text = CVFormat::duration(meanPassSeconds(summary)) + " per pass: ";
    bool first = true;
    for (const auto& term : legendTerms(summary, namedTermLimit)) {
        if (!first) text += ", ";
        first = false;
        text += RunPhaseTermName::displayName(term.name) + " " +
                CVFormat::duration(phaseSplitPerPass(summary, term.seconds));
    }
    return text;
}

// Widths are scaled against the sum of the terms, not against passSeconds, and each segment starts
// where the previous one ends. Terms of 6, 3 and 1 s are measured against 10.
std::vector<PhaseSplitBar::Segment> PhaseSplitBar::segments(const RunPhaseSummary& summary, double width) {
    const auto ranked = summary.rankedTerms();
    double sum = 0;
    for (const auto& term : ranked) sum += instrumentExtent(term.seconds);
    // Adding very large values can overflow to infinity; the sum then falls back to 0 and the
    // floor below supplies a usable divisor.
    if (!std::isfinite(sum)) sum = 0;
    const double scale = std::max(sum, 0.0001);
    std::vector<Segment> out;
    out.reserve(ranked.size());
    double x = 0;
    for (const auto& term : ranked) {
        const double w = instrumentShare(width, term.seconds, scale);
        out.push_back({term.name, x, w});
        x += w;
    }
    return out;
}

// rows and nameRects run parallel to rows_: index i means the same term in all three, and
// paintEvent and event rely on it.
struct PhaseSplitBar::Layout {
    qreal headerHeight = 0;
    QRectF bar;
    std::vector<QRectF> rows;       // whole legend rows
    std::vector<QRectF> nameRects;  // the display names' boxes
    qreal height = 0;
};

PhaseSplitBar::Layout PhaseSplitBar::layoutFor(qreal width) const {
    Layout layout;
    const QFontMetricsF footnote(CVType::footnote());
    const QFontMetricsF figure(CVType::figure());
    const QFontMetricsF small(CVType::figureSmall());
    layout.headerHeight = std::max(footnote.height(), figure.height());
    qreal y = layout.headerHeight + phaseSplitSpacing;
    layout.bar = QRectF(0, y, width, phaseSplitBarHeight);
    y += phaseSplitBarHeight;
    for (const auto& row : rows_) {
        y += phaseSplitSpacing;
        // Space kept at the trailing edge for the time and the share. At width 300, with a time 40
        // wide and a share 22 wide, this is 40 + 8 + 30 = 78, which leaves 300 - 8 - 16 - 78 = 198
        // for the name.
        const qreal trailing = small.horizontalAdvance(instrumentText(row.perPass)) + phaseSplitItemGap +
                               std::max(phaseSplitShareWidth, small.horizontalAdvance(instrumentText(row.share)));
        // The floor of 1 keeps the wrapping box valid when the widget is narrower than its fixed
        // columns.
        const qreal nameWidth = std::max<qreal>(width - phaseSplitSwatch - 2 * phaseSplitItemGap - trailing, 1);
        const QRectF bound =
            small.boundingRect(QRectF(0, 0, nameWidth, 1e6), Qt::TextWordWrap, instrumentText(row.displayName));
        // Names get at most two lines; paintEvent clips whatever runs past them.
        const qreal nameHeight = std::min(bound.height(), 2 * small.lineSpacing());
        const qreal rowHeight = std::max({nameHeight, small.height(), phaseSplitSwatch});
        layout.rows.emplace_back(0, y, width, rowHeight);
        layout.nameRects.emplace_back(phaseSplitSwatch + phaseSplitItemGap, y + (rowHeight - nameHeight) / 2, nameWidth,
                                      nameHeight);
        y += rowHeight;
    }
    layout.height = y;
    return layout;
}

// A negative limit becomes 0, which leaves only the unattributed term in the legend. refresh fills
// rows_ here so that the first height query already counts the legend.
PhaseSplitBar::PhaseSplitBar(RunPhaseSummary summary, int namedTermLimit, QWidget* parent)
    : InstrumentView(parent), summary_(std::move(summary)), namedTermLimit_(std::max(namedTermLimit, 0)) {
    refresh();
}

void PhaseSplitBar::setSummary(const RunPhaseSummary& summary) {
    if (summary == summary_) return;
    // The order matters: the old height is read while rows_ still describes the old summary, and
    // refresh must rebuild rows_ before the height is compared again.
    const int before = heightForWidth(width());
    summary_ = summary;
    refresh();
    if (heightForWidth(width()) != before) updateGeometry();
    update();
}

// Rebuilds what is derived from summary_. The accessible name and value are written only when
// their text differs, so a new summary that reads the same leaves them alone.
void PhaseSplitBar::refresh() {
    rows_ = legendRows(summary_, namedTermLimit_);
    const QString label = instrumentText(title(summary_.passKind, summary_.passCount));
    if (accessibleName() != label) setAccessibleName(label);
    const QString value = instrumentText(accessibilitySummary(summary_, namedTermLimit_));
    if (CVAccessibility::value(this) != value) CVAccessibility::setValue(this, value);
}

int PhaseSplitBar::heightForWidth(int width) const { return static_cast<int>(std::ceil(layoutFor(width).height)); }

// Returns an index into rows_, or -1 over the header, the bar or the gaps between rows. The layout
// is worked out afresh for the current width.
int PhaseSplitBar::legendRowAt(QPointF point) const {
    const auto layout = layoutFor(width());
    for (std::size_t i = 0; i < layout.rows.size(); ++i) {
        if (layout.rows[i].contains(point)) return static_cast<int>(i);
    }
    return -1;
}

bool PhaseSplitBar::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int row = legendRowAt(help->pos());
        if (row >= 0 && !rows_[static_cast<std::size_t>(row)].help.empty()) {
            QToolTip::showText(help->globalPos(), instrumentText(rows_[static_cast<std::size_t>(row)].help), this);
        } else {
            // Over no row, or a row without an explanation, a tip left from another row is
            // removed, and ignoring the event lets the parent widget answer the request.
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
    return QWidget::event(event);
}

void PhaseSplitBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal w = width();
    const auto layout = layoutFor(w);
    // Header: the title, and the mean pass time at the trailing edge.
    paintInstrumentText(painter, this, CVType::footnote(), CVColor::inkSecondary, {0, 0},
                        instrumentText(title(summary_.passKind, summary_.passCount)));
    const QString mean = instrumentText(passTime(meanPassSeconds(summary_)));
    paintInstrumentText(painter, this, CVType::figure(), CVColor::ink,
                        {w - instrumentTextSize(CVType::figure(), mean).width(), 0}, mean);
    // The bar.
    painter.save();
    // One clip over all segments rounds only the ends of the whole bar; it is lifted again before
    // the legend is drawn.
    painter.setClipPath(roundedPath(layout.bar, 2));
    for (const auto& segment : segments(summary_, w)) {
        fillInstrumentRect(painter, QRectF(segment.x, layout.bar.top(), segment.width, layout.bar.height()),
                           phaseTermColor(segment.name).resolved(this));
    }
    painter.restore();
    // The legend.
    const QFontMetricsF small(CVType::figureSmall());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const auto& row = rows_[i];
        const QRectF& box = layout.rows[i];
        const qreal centre = box.center().y();
        painter.setPen(Qt::NoPen);
        painter.setBrush(phaseTermColor(row.name).resolved(this));
        painter.drawPath(roundedPath(QRectF(0, centre - phaseSplitSwatch / 2, phaseSplitSwatch, phaseSplitSwatch), 1));
        painter.setFont(CVType::figureSmall());
        painter.setPen(CVColor::inkSecondary.resolved(this));
        painter.save();
        // Cuts a name longer than two lines at its box, so it cannot run into the next row.
        painter.setClipRect(layout.nameRects[i]);
        painter.drawText(layout.nameRects[i], Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
                         instrumentText(row.displayName));
        painter.restore();
        const QString share = instrumentText(row.share);
        // Must stay the same formula as the trailing width in layoutFor. At width 300 with a 22
        // wide share, the share starts at 278 and a 40 wide time at 300 - 30 - 8 - 40 = 222, which
        // is 8 past the end of the name box at 214.
        const qreal shareWidth = std::max(phaseSplitShareWidth, small.horizontalAdvance(share));
        const qreal textTop = centre - small.height() / 2;
        paintInstrumentText(painter, this, CVType::figureSmall(), CVColor::inkTertiary,
                            {w - small.horizontalAdvance(share), textTop}, share);
        const QString perPass = instrumentText(row.perPass);
        paintInstrumentText(painter, this, CVType::figureSmall(), CVColor::inkTertiary,
                            {w - shareWidth - phaseSplitItemGap - small.horizontalAdvance(perPass), textTop}, perPass);
    }
}

}  // namespace corvane
