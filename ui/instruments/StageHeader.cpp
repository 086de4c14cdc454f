/*
 * Puts the run's stage into words and shows them as a header row above the layer ladder.
 * RunStageTexts works from the snapshot alone, so its rules can be used without the widget.
 * StageHeader::setSnapshot keeps the resulting title, detail and progress as strings, and
 * measuring and painting both read those. One test, fitsWide, decides whether the detail stands in
 * the row or wraps below it; the height, the ladder's position and the painting all follow from
 * it.
 */
#include "ui/instruments/StageHeader.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <charconv>
#include <cmath>
#include <sstream>
#include <vector>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVType.hpp"
#include "ui/instruments/InstrumentPainting.hpp"
#include "ui/instruments/LayerLadder.hpp"

namespace corvane {

namespace {

// In order: the gap above the ladder, the least gap between texts in the row, and the gap between
// the row and a wrapped detail.
constexpr double stageSpacing = 8;
constexpr double stageRowGap = 8;
constexpr double stageNarrowGap = 4;

// The last space-separated piece of a decode phase's name as a decimal integer.
std::optional<std::int64_t> stageTokenNumber(const std::string& name) {
    std::vector<std::string> pieces;
    std::istringstream words(name);
    for (std::string piece; std::getline(words, piece, ' ');) {
        // Empty pieces are dropped, so doubled or trailing spaces do not hide the number: "decode
        // token 12 " still gives 12.
        if (!piece.empty()) pieces.push_back(piece);
    }
    if (pieces.empty()) return std::nullopt;
    std::string_view last = pieces.back();
    // std::from_chars does not accept a plus sign, so one is removed first; a second one makes the
    // piece invalid.
    if (!last.empty() && last.front() == '+') last.remove_prefix(1);
    if (last.empty() || last.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), value);
    // The whole piece must be a number that fits 64 bits. "12a" or an overflow gives none, and
    // stageDetail then says "Generating".
    if (error != std::errc() || end != last.data() + last.size()) return std::nullopt;
    return value;
}

const QFont& stageTitleFont() { return instrumentEyebrowFont(); }

}  // namespace

std::optional<RunGenerationStage> RunStageTexts::currentStage(const RunSnapshot& snapshot) {
    return snapshot.currentGenerationStage();
}

std::string RunStageTexts::stageTitle(const RunSnapshot& snapshot) {
    if (const auto stage = currentStage(snapshot)) {
        switch (*stage) {
            case RunGenerationStage::preparing:
                return "Preparing";
            case RunGenerationStage::prefill:
                return "Prefill";
            case RunGenerationStage::decode:
                return "Decode";
            case RunGenerationStage::terminal:
                if (snapshot.state.is<RunSnapshot::State::Cancelled>()) return "Stopped";
                if (snapshot.state.is<RunSnapshot::State::Halted>()) return "Halted";
                return "Complete";
        }
    }
    // With no stage known, the phase name decides. The space in the prefix matters: "decode 3"
    // counts as decode, "decoder" does not and falls through to "Preparing".
    if (!snapshot.phase) return "Preparing";
    if (snapshot.phase->name == "prefill") return "Prefill";
    if (snapshot.phase->name.rfind("decode ", 0) == 0) return "Decode";
    return "Preparing";
}

std::optional<std::string> RunStageTexts::stageDetail(const RunSnapshot& snapshot) {
    if (!snapshot.phase) return std::nullopt;
    const RunPhase& phase = *snapshot.phase;
    const auto stage = currentStage(snapshot);
    if (stage == RunGenerationStage::prefill) {
        // While the run is live, a replay takes precedence over the prompt pass count.
        if (snapshot.state.isLive() && phase.replay) {
            return "Restoring the conversation, token " + std::to_string(phase.replay->token) + " of " +
                   std::to_string(phase.replay->of);
        }
        // A prompt read in a single pass gets no part number.
        if (!phase.promptPass || phase.promptPass->of < 2) return "Reading your message";
        // The cap keeps the part from passing the total: pass 4 of 3 reads "part 3 of 3".
        return "Reading your message, part " + std::to_string(std::min(phase.promptPass->pass, phase.promptPass->of)) +
               " of " + std::to_string(phase.promptPass->of);
    }
    if (stage == RunGenerationStage::decode) {
        if (const auto token = stageTokenNumber(phase.name)) return "Token " + std::to_string(*token);
        return "Generating";
    }
    // The title already says how the run ended, so the last phase's detail is not shown beside it.
    if (stage == RunGenerationStage::terminal) return std::nullopt;
    // Reached while preparing or with no stage known; the phase's own words are used, and an empty
    // text counts as no detail.
    if (phase.detail.empty()) return std::nullopt;
    return phase.detail;
}

std::string RunStageTexts::accessibilityValue(const RunSnapshot& snapshot) {
    std::string value = stageTitle(snapshot);
    if (const auto detail = stageDetail(snapshot)) value += ", " + *detail;
    return value + ", " + layerProgressText(snapshot.ladder);
}

StageHeader::StageHeader(QWidget* parent) : InstrumentView(parent) {
    setAccessibleName(QStringLiteral("current stage"));
    ladder_ = new LayerLadder(3, 18, false, this);
    // The hidden flag doubles as the record of whether there are layers: heightForWidth and
    // setSnapshot both test it.
    ladder_->hide();
    title_ = QStringLiteral("Preparing");
    progress_ = QStringLiteral("Not reported");
}

void StageHeader::setSnapshot(const RunSnapshot& snapshot) {
    const QString title = instrumentText(RunStageTexts::stageTitle(snapshot));
    const QString detail = instrumentText(RunStageTexts::stageDetail(snapshot).value_or(""));
    const QString progress = instrumentText(layerProgressText(snapshot.ladder));
    const bool laddered = !snapshot.ladder.empty();
    // The cells and the accessibility value are handed over before the early return below, because
    // layer states can change while the three texts stay the same.
    ladder_->setCells(snapshot.ladder);
    const QString value = instrumentText(RunStageTexts::accessibilityValue(snapshot));
    if (CVAccessibility::value(this) != value) CVAccessibility::setValue(this, value);
    // Tests isHidden() rather than isVisible(), since Qt reports a child as not visible until its
    // parents are shown too.
    if (title == title_ && detail == detail_ && progress == progress_ && laddered == !ladder_->isHidden()) return;
    // Measured with the old texts, so it must come before the assignments below.
    const int before = heightForWidth(width());
    title_ = title;
    detail_ = detail;
    progress_ = progress;
    ladder_->setVisible(laddered);
    if (heightForWidth(width()) != before) updateGeometry();
    // Needed even at an unchanged width, because a detail that now wraps, or no longer does, moves
    // the ladder.
    placeLadder();
    update();
}

// Title 60, detail 200 and progress 90 need 60 + 8 + 90 + 8 + 200 = 366. Without a detail, one gap
// and its width drop out.
bool StageHeader::fitsWide(double width) const {
    double needed = instrumentTextSize(stageTitleFont(), title_).width() + stageRowGap +
                    instrumentTextSize(CVType::figureSmall(), progress_).width();
    if (!detail_.isEmpty()) needed += stageRowGap + instrumentTextSize(CVType::figureSmall(), detail_).width();
    return needed <= width;
}

// With a row 16 high and a detail that wraps to 32, the text takes 16 + 4 + 32 = 52. Without a
// detail it stays one row, however narrow the view.
double StageHeader::textHeight(double width) const {
    const double line =
        std::max(QFontMetricsF(stageTitleFont()).height(), QFontMetricsF(CVType::figureSmall()).height());
    if (fitsWide(width) || detail_.isEmpty()) return line;
    const QRectF bound = QFontMetricsF(CVType::figureSmall())
                             .boundingRect(QRectF(0, 0, std::max(width, 1.0), 1e6), Qt::TextWordWrap, detail_);
    return line + stageNarrowGap + bound.height();
}

int StageHeader::heightForWidth(int width) const {
    double height = textHeight(width);
    if (!ladder_->isHidden()) height += stageSpacing + ladder_->heightForWidth(width);
    return static_cast<int>(std::ceil(height));
}

void StageHeader::placeLadder() {
    // Rounded up so the ladder does not overlap the text: a text height of 51.4 plus 8 puts it at
    // 60. heightForWidth rounds the same sum, so the ladder ends at the view's bottom.
    const int top = static_cast<int>(std::ceil(textHeight(width()) + stageSpacing));
    ladder_->setGeometry(0, top, width(), ladder_->heightForWidth(width()));
}

// The ladder is in no layout, and a new width can rewrap the detail above it.
void StageHeader::resizeEvent(QResizeEvent*) { placeLadder(); }

void StageHeader::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const double w = width();
    const QFontMetricsF titleMetrics(stageTitleFont());
    const QFontMetricsF small(CVType::figureSmall());
    // One baseline for the row.
    const double ascent = std::max(titleMetrics.ascent(), small.ascent());
    // drawText with a point puts the baseline at its y, so texts in both fonts line up on the
    // shared ascent.
    const auto drawOnBaseline = [&](const QFont& font, CVDynamicColor color, double x, const QString& text) {
        painter.setFont(font);
        painter.setPen(color.resolved(this));
        painter.drawText(QPointF(x, ascent), text);
    };
    drawOnBaseline(stageTitleFont(), CVColor::inkTertiary, 0, title_);
    // Its own width is subtracted so that the text ends at the right edge.
    drawOnBaseline(CVType::figureSmall(), CVColor::inkSecondary, w - small.horizontalAdvance(progress_), progress_);
    if (detail_.isEmpty()) return;
    // The same test textHeight uses, so the detail is painted where room was reserved for it.
    if (fitsWide(w)) {
        drawOnBaseline(CVType::figureSmall(), CVColor::inkSecondary,
                       instrumentTextSize(stageTitleFont(), title_).width() + stageRowGap, detail_);
        return;
    }
    // Repeats the row height and gap from textHeight; the two must agree or the detail would run
    // into the ladder.
    const double line = std::max(titleMetrics.height(), small.height());
    painter.setFont(CVType::figureSmall());
    painter.setPen(CVColor::inkSecondary.resolved(this));
    painter.drawText(QRectF(0, line + stageNarrowGap, w, height()), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
                     detail_);
}

}  // namespace corvane
