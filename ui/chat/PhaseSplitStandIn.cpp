/*
 * Draws one pass as a bar of coloured segments above a caption and a legend. The constructor
 * builds the two texts once from its copy of the summary, while paintEvent draws the bar straight
 * onto the widget. Legend and bar both take their terms from phaseSplitSegments, so their order
 * and grouping agree.
 */
#include "ui/chat/PhaseSplitStandIn.hpp"

#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "display-text/CVFormat.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

namespace {

constexpr int phaseSplitBarHeight = 8;

// Colours go by segment position, not by term name; the last one also serves each segment past the
// fifth.
std::vector<CVDynamicColor> phaseSplitColors() {
    return {CVColor::accent, CVColor::teal, CVColor::emerald, CVColor::violet, CVColor::slate};
}

// The named terms and, when more exist, their grouped remainder, as (name, seconds).
std::vector<std::pair<std::string, double>> phaseSplitSegments(const RunPhaseSummary& summary, int limit) {
    // With a limit of 2 and terms of 1.0, 0.4, 0.2 and 0.1 seconds, the result is the first two by
    // name and "other" with 0.3. A limit of zero or below puts every term into "other".
    std::vector<std::pair<std::string, double>> out;
    double rest = 0;
    bool grouped = false;
    int index = 0;
    for (const auto& term : summary.insidePassTerms()) {
        // A negative or non-finite time counts as zero, so it can neither shrink the total nor
        // spoil the segment positions.
        const double seconds = std::isfinite(term.seconds) ? std::max(0.0, term.seconds) : 0.0;
        if (index++ < limit) {
            out.emplace_back(term.name, seconds);
        } else {
            rest += seconds;
            grouped = true;
        }
    }
    // Tested by flag rather than by sum: grouped terms that add up to zero still get their "other"
    // entry.
    if (grouped) out.emplace_back("other", rest);
    return out;
}

}  // namespace

PhaseSplitStandIn::PhaseSplitStandIn(const RunPhaseSummary& summary, int namedTermLimit, QWidget* parent)
    : QWidget(parent), summary_(summary), namedTermLimit_(std::max(0, namedTermLimit)) {
    auto* layout = new QVBoxLayout(this);
    // The top margin reserves room for the painted bar, which is no widget and so is unknown to
    // the layout.
    layout->setContentsMargins(0, phaseSplitBarHeight + 4, 0, 0);
    layout->setSpacing(2);
    const QString caption = QString::fromStdString(std::string(summary.passKind == RunPassKind::prefill ? "prefill" : "decode") + " pass \u00B7 " +
                                                   CVFormat::seconds(summary.passSeconds));
    layout->addWidget(new CVText(caption, CVType::figureSmall(), CVColor::inkSecondary, this));
    std::string legendLine;
    for (const auto& item : legend(summary_, namedTermLimit_)) legendLine += (legendLine.empty() ? "" : "   ") + item;
    layout->addWidget((new CVText(QString::fromStdString(legendLine), CVType::figureSmall(), CVColor::inkTertiary,
                                  this))
                          ->wrapping());
}

std::vector<std::string> PhaseSplitStandIn::legend(const RunPhaseSummary& summary, int namedTermLimit) {
    std::vector<std::string> out;
    for (const auto& [name, seconds] : phaseSplitSegments(summary, namedTermLimit)) {
        // When the summary yields no fraction, a dash stands in for the percentage.
        const auto share = summary.fraction(seconds);
        out.push_back(name + " " + (share ? CVFormat::percent(*share, 0) : std::string("\u2014")));
    }
    return out;
}

void PhaseSplitStandIn::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track(0, 0, width(), phaseSplitBarHeight);
    painter.setPen(Qt::NoPen);
    painter.setBrush(CVColor::track.resolved(this));
    painter.drawRoundedRect(track, 3, 3);
    const auto segments = phaseSplitSegments(summary_, namedTermLimit_);
    double total = 0;
    for (const auto& segment : segments) total += segment.second;
    // With no time to share out, the empty track stays and the division below is never reached.
    if (!(total > 0)) return;
    // For a pass of 2.0 seconds whose terms add up to 1.6, a track 200 wide is filled to 160 and
    // the rest shows unaccounted time. If the terms add up to more than the pass, their total is
    // the scale, so the segments end at the track's edge.
    const double scale = summary_.passSeconds > total ? summary_.passSeconds : total;
    const auto colors = phaseSplitColors();
    qreal x = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const qreal w = track.width() * segments[i].second / scale;
        painter.setBrush(colors[std::min(i, colors.size() - 1)].resolved(this));
        painter.drawRect(QRectF(x, 0, w, phaseSplitBarHeight));
        x += w;
    }
}

}  // namespace corvane
