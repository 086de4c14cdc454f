/*
 * Turns a run snapshot into display texts and shows them as two large readouts with up to two
 * small lines beneath. RateReadouts::of does the deriving: it picks the prefill or decode pair by
 * stage and fills a plain value that can be compared. RateReadoutsView::setSnapshot compares that
 * value with the one it holds, passes the texts to its two child views, then measures and places
 * them. The children paint their own text, while the parent paints the small lines below the
 * children's geometry, so placing has to come before painting. Measuring and painting step through
 * the same fonts and gaps and must change together.
 */
#include "ui/instruments/RateReadouts.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "display-text/CVFormat.hpp"
#include "platform/text/NumberText.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVType.hpp"
#include "ui/instruments/InstrumentPainting.hpp"
#include "ui/instruments/StageHeader.hpp"

namespace corvane {

namespace {

// In order: the gap above each small line, between readouts side by side, between stacked
// readouts, and between the lines inside one readout.
constexpr double readoutsSpacing = 8;
constexpr double readoutsRowGap = 16;
constexpr double readoutsStackGap = 12;
constexpr double readoutInnerGap = 4;

// Callers dereference snapshot.telemetry once this returns true, so the presence test has to stay
// part of it.
bool readoutsAccountingUsable(const RunSnapshot& snapshot) {
    return snapshot.telemetry && snapshot.telemetry->isByteAccountingReported();
}

// The bytes read by the completed decode tokens, when the accounting tells them.
std::optional<ByteAccounting> readoutsDecodeBytes(const RunSnapshot& snapshot) {
    if (!readoutsAccountingUsable(snapshot)) return std::nullopt;
    const auto& telemetry = *snapshot.telemetry;
    if (!telemetry.completedTokenBytes || !telemetry.prefillBytes) return std::nullopt;
    // Taking the prefill bytes as the baseline keeps prompt reading out of the per-token figures.
    return telemetry.completedTokenBytes->delta(*telemetry.prefillBytes);
}

// The read path the run's log names ("reads: around the page cache ..." or "reads: through the page
// cache"), as the readouts say it; none when the runner names none.
std::optional<std::string> readoutsReadPath(const RunSnapshot& snapshot) {
    for (const std::string& line : snapshot.log) {
        // The first line that names a path wins. A line with this prefix that names neither path
        // is passed over and the search goes on.
        if (!line.starts_with("reads: ")) continue;
        if (line.find("around the page cache") != std::string::npos) return "reads around the page cache";
        if (line.find("through the page cache") != std::string::npos) return "reads through the page cache";
    }
    return std::nullopt;
}

// The provenance with the read path the figure came from.
std::optional<std::string> readoutsWithReadPath(std::optional<std::string> provenance, const RunSnapshot& snapshot) {
    const auto path = readoutsReadPath(snapshot);
    if (!path) return provenance;
    // A provenance of "3 tokens done in ..." gains "; reads through the page cache"; with no
    // provenance the path stands alone.
    return provenance ? *provenance + "; " + *path : *path;
}

InstrumentReadout prefillRateReadout(const RunSnapshot& snapshot) {
    // Starts as a complete "not reported" readout, so an early return or a skipped step still
    // leaves something to show and to speak.
    InstrumentReadout readout{"Prefill read rate", std::string(CVFormat::missing), std::nullopt, "not reported"};
    if (!readoutsAccountingUsable(snapshot)) return readout;
    const auto& telemetry = *snapshot.telemetry;
    if (const auto rate = RateReadouts::prefillRateText(telemetry.bytesPerSecond)) {
        readout.value = *rate;
        readout.spokenValue = CVFormat::byteRate(telemetry.bytesPerSecond) + " of model data read";
    }
    // Set even when the rate was unusable: the value then keeps its missing mark while the line
    // below still tells bytes and elapsed time.
    readout.provenance = readoutsWithReadPath(
        CVFormat::bytes(telemetry.bytes.totalBytesRead) + " read in " + CVFormat::clockDuration(telemetry.elapsed),
        snapshot);
    return readout;
}

InstrumentReadout prefillProgressReadout(const RunSnapshot& snapshot) {
    InstrumentReadout readout{"Prefill progress", std::string(CVFormat::missing), std::nullopt, "not reported"};
    // Looked up before the ladder test, so the time left can show even while no layers are known.
    const auto estimate = snapshot.estimatedPrefillRemainingSeconds();
    if (estimate) readout.provenance = "\u2248 " + CVFormat::clockDuration(*estimate) + " left, estimated";
    if (snapshot.ladder.empty()) return readout;
    const std::string done = std::to_string(completedLayerCount(snapshot.ladder));
    const std::string count = std::to_string(snapshot.ladder.size());
    readout.value = done + " / " + count;
    // The provenance has room for one text: the estimate takes it when there is one, otherwise it
    // says what the count means. The spoken value carries both.
    if (!estimate) readout.provenance = "layers read this pass";
    readout.spokenValue = done + " of " + count + " layers read this pass";
    if (estimate) readout.spokenValue += ", an estimated " + CVFormat::clockDuration(*estimate) + " remaining";
    return readout;
}

InstrumentReadout decodeRateReadout(const RunSnapshot& snapshot) {
    const auto rate = snapshot.decodeTokensPerSecond();
    InstrumentReadout readout{"Decode rate", CVFormat::rate(rate), std::nullopt, CVFormat::tokenRate(rate)};
    // Only a finite, non-negative decode time is put into words; otherwise the provenance holds at
    // most the read path added below.
    if (snapshot.telemetry && snapshot.telemetry->decodeSeconds && std::isfinite(*snapshot.telemetry->decodeSeconds) &&
        *snapshot.telemetry->decodeSeconds >= 0) {
        const std::int64_t n = snapshot.decodeTokensCompleted();
        readout.provenance = std::to_string(n) + " token" + (n == 1 ? "" : "s") + " done in " +
                             CVFormat::clockDuration(*snapshot.telemetry->decodeSeconds) + " of decode";
    }
    readout.provenance = readoutsWithReadPath(readout.provenance, snapshot);
    return readout;
}

InstrumentReadout decodeDataReadout(const RunSnapshot& snapshot) {
    const std::int64_t n = snapshot.decodeTokensCompleted();
    std::string value(CVFormat::missing);
    // Requiring at least one completed token also keeps the division below from dividing by zero.
    if (readoutsAccountingUsable(snapshot) && n > 0) {
        // The telemetry's own per-token figure comes first; the average over completed tokens is
        // only the fallback.
        if (snapshot.telemetry->bytesPerToken) {
            value = CVFormat::bytes(*snapshot.telemetry->bytesPerToken);
        } else if (const auto decoded = readoutsDecodeBytes(snapshot)) {
            value = CVFormat::bytes(decoded->totalBytesRead / static_cast<std::uint64_t>(n));
        }
    }
    return {"Decode data / token", value, std::nullopt, value + " per decode token"};
}

}  // namespace

std::optional<std::string> RateReadouts::prefillRateText(std::optional<double> bytesPerSecond) {
    // The last test turns away zero and negative rates, the one before it NaN and infinity.
    if (!bytesPerSecond || !std::isfinite(*bytesPerSecond) || !(*bytesPerSecond > 0)) return std::nullopt;
    // Units are decimal: 2.5e9 gives "2.50 GB/s" and 8.5e8 gives "850 MB/s".
    if (*bytesPerSecond >= 1e9) return fixedText(*bytesPerSecond / 1e9, 2) + " GB/s";
    return fixedText(*bytesPerSecond / 1e6, 0) + " MB/s";
}

RateReadouts RateReadouts::of(const RunSnapshot& snapshot) {
    RateReadouts out;
    // An absent stage compares unequal to prefill, so it gets the decode pair, as do preparing and
    // terminal.
    const bool prefill = RunStageTexts::currentStage(snapshot) == RunGenerationStage::prefill;
    if (prefill) {
        out.readouts = {prefillRateReadout(snapshot), prefillProgressReadout(snapshot)};
    } else {
        out.readouts = {decodeRateReadout(snapshot), decodeDataReadout(snapshot)};
    }
    const std::int64_t n = snapshot.decodeTokensCompleted();
    // Does not depend on the stage: it needs a completed token and both parts of the split. With 4
    // tokens, 6e9 and 2e9 bytes become 1.5e9 and 5e8 per token.
    if (const auto decoded = readoutsDecodeBytes(snapshot);
        n > 0 && decoded && decoded->deterministicBytesRead && decoded->expertBytesRead) {
        const auto count = static_cast<std::uint64_t>(n);
        out.splitLine = "model layers " + CVFormat::bytes(*decoded->deterministicBytesRead / count) + ", experts " +
                        CVFormat::bytes(*decoded->expertBytesRead / count);
    }
    // Left out during prefill, where the readouts describe the pass rather than a token.
    if (const auto current = snapshot.currentTokenBytes(); current && !prefill) {
        out.readSoFarLine = CVFormat::bytes(current->totalBytesRead) + " read so far for this token";
    }
    return out;
}

InstrumentReadoutView::InstrumentReadoutView(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void InstrumentReadoutView::setReadout(const InstrumentReadout& readout) {
    if (readout == readout_) return;
    // Compared before readout_ is overwritten. The spoken value is left out because it is not
    // painted, so a change in it alone needs no new layout.
    const bool sizeChanged = readout.provenance.has_value() != readout_.provenance.has_value() ||
                             readout.label != readout_.label || readout.value != readout_.value ||
                             readout.provenance != readout_.provenance;
    readout_ = readout;
    const QString label = instrumentText(readout_.label);
    if (accessibleName() != label) setAccessibleName(label);
    const QString value = instrumentText(readout_.spokenValue);
    if (CVAccessibility::value(this) != value) CVAccessibility::setValue(this, value);
    if (sizeChanged) updateGeometry();
    update();
}

// The natural size, with the provenance on one unwrapped line. Its width decides whether two
// readouts fit side by side; rounding up keeps fractional text widths from being cut.
QSize InstrumentReadoutView::sizeHint() const {
    const auto label = instrumentTextSize(instrumentEyebrowFont(), instrumentText(readout_.label));
    const auto value = instrumentTextSize(CVType::figureLarge(), instrumentText(readout_.value));
    double width = std::max(label.width(), value.width());
    double height = label.height() + readoutInnerGap + value.height();
    if (readout_.provenance) {
        const auto provenance = instrumentTextSize(CVType::figureSmall(), instrumentText(*readout_.provenance));
        width = std::max(width, provenance.width());
        height += readoutInnerGap + provenance.height();
    }
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

// Label and value count as one line each whatever the width; only the provenance can add lines.
int InstrumentReadoutView::heightForWidth(int width) const {
    double height = QFontMetricsF(instrumentEyebrowFont()).height() + readoutInnerGap +
                    QFontMetricsF(CVType::figureLarge()).height();
    if (readout_.provenance) {
        // The line under the figure wraps at the width given rather than running past it.
        const QRectF bound = QFontMetricsF(CVType::figureSmall())
                                 .boundingRect(QRectF(0, 0, std::max(width, 1), 1e6), Qt::TextWordWrap,
                                               instrumentText(*readout_.provenance));
        height += readoutInnerGap + bound.height();
    }
    return static_cast<int>(std::ceil(height));
}

// Moves y down by the same font heights and gaps that heightForWidth adds up; a change to one
// without the other would cut the text or leave a hole.
void InstrumentReadoutView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    double y = 0;
    paintInstrumentText(painter, this, instrumentEyebrowFont(), CVColor::inkTertiary, {0, y},
                        instrumentText(readout_.label));
    y += QFontMetricsF(instrumentEyebrowFont()).height() + readoutInnerGap;
    paintInstrumentText(painter, this, CVType::figureLarge(), CVColor::ink, {0, y}, instrumentText(readout_.value));
    y += QFontMetricsF(CVType::figureLarge()).height() + readoutInnerGap;
    if (readout_.provenance) {
        painter.setFont(CVType::figureSmall());
        painter.setPen(CVColor::inkTertiary.resolved(this));
        painter.drawText(QRectF(0, y, std::max(width(), 1), std::max(height() - y, 1.0)),
                         Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, instrumentText(*readout_.provenance));
    }
}

// The children are owned by this widget through Qt's parent link, so views_ holds plain pointers.
// The other methods use them without a null test and rely on both being created here.
RateReadoutsView::RateReadoutsView(QWidget* parent) : InstrumentView(parent) {
    for (auto& view : views_) view = new InstrumentReadoutView(this);
}

void RateReadoutsView::setSnapshot(const RunSnapshot& snapshot) {
    auto next = RateReadouts::of(snapshot);
    if (next == readouts_) return;
    // The old height has to be taken first: heightForWidth reads both readouts_ and the children,
    // which the next two lines change.
    const int before = heightForWidth(width());
    readouts_ = std::move(next);
    for (std::size_t i = 0; i < views_.size(); ++i) views_[i]->setReadout(readouts_.readouts[i]);
    if (heightForWidth(width()) != before) updateGeometry();
    // Runs even when the total height is unchanged, since new texts can alter the readouts' widths
    // or switch between row and stack.
    place();
    update();
}

// Uses the unwrapped widths: readouts of 180 and 200 need 180 + 16 + 200 = 396, and at 395 they
// stack.
bool RateReadoutsView::fitsSideBySide(double width) const {
    return views_[0]->sizeHint().width() + readoutsRowGap + views_[1]->sizeHint().width() <= width;
}

// A readout 240 wide gets 200 in a view of 200 and wraps its provenance there; in a view of 300 it
// keeps its 240. A negative width counts as 0.
QSize RateReadoutsView::readoutSize(std::size_t index, int width) const {
    const int shown = std::max(std::min(views_[index]->sizeHint().width(), width), 0);
    return {shown, views_[index]->heightForWidth(shown)};
}

int RateReadoutsView::heightForWidth(int width) const {
    const int a = readoutSize(0, width).height();
    const int b = readoutSize(1, width).height();
    // Readouts 60 and 75 high take 75 side by side, or 60 + 12 + 75 = 147 stacked.
    double height = fitsSideBySide(width) ? std::max(a, b) : a + readoutsStackGap + b;
    const double line = QFontMetricsF(CVType::figureSmall()).height();
    if (readouts_.splitLine) height += readoutsSpacing + line;
    if (readouts_.readSoFarLine) height += readoutsSpacing + line;
    return static_cast<int>(std::ceil(height));
}

// The children are in no layout, so this is what positions them. It needs their current readouts
// and the current width, hence the calls from setSnapshot and resizeEvent.
void RateReadoutsView::place() {
    // Side by side each readout has its whole width; stacked, each wraps at the view's width.
    const QSize a = readoutSize(0, width());
    const QSize b = readoutSize(1, width());
    views_[0]->setGeometry(0, 0, a.width(), a.height());
    // When both fit, neither natural width exceeds the view's, so readoutSize has not narrowed
    // them.
    if (fitsSideBySide(width())) {
        views_[1]->setGeometry(a.width() + static_cast<int>(readoutsRowGap), 0, b.width(), b.height());
    } else {
        views_[1]->setGeometry(0, a.height() + static_cast<int>(readoutsStackGap), b.width(), b.height());
    }
}

// A new width can change both the wrapping and the choice between row and stack.
void RateReadoutsView::resizeEvent(QResizeEvent*) { place(); }

void RateReadoutsView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // QRect::bottom() is the last row inside the rectangle, so 1 is added: a child 75 high at the
    // top has bottom 74, and the space below starts at 75.
    double y = std::max(views_[0]->geometry().bottom(), views_[1]->geometry().bottom()) + 1;
    const double line = QFontMetricsF(CVType::figureSmall()).height();
    if (readouts_.splitLine) {
        y += readoutsSpacing;
        paintInstrumentText(painter, this, CVType::figureSmall(), CVColor::inkSecondary, {0, y},
                            instrumentText(*readouts_.splitLine));
        y += line;
    }
    // Without a split line y has not moved, so this line takes its place directly under the
    // readouts.
    if (readouts_.readSoFarLine) {
        paintInstrumentText(painter, this, CVType::figureSmall(), CVColor::inkTertiary, {0, y + readoutsSpacing},
                            instrumentText(*readouts_.readSoFarLine));
    }
}

}  // namespace corvane
