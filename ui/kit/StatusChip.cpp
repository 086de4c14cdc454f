/*
 * Sizes and paints a capsule in one tone colour, and turns a byte-accounting status into the
 * words, tone and symbol of such a capsule. The size hints and the painting use the same paddings,
 * symbol constants and text measure, so a change to one has to be made in all of them. A chip's
 * content is fixed when it is built, so a new status needs a new chip.
 */
#include "ui/kit/StatusChip.hpp"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "platform/types/Overloaded.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVSymbols.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

namespace {
constexpr int chipSymbolSize = 10;
constexpr int chipSpacing = 4;
}  // namespace

CVDynamicColor toneColor(StatusChipTone tone) {
    switch (tone) {
        case StatusChipTone::neutral:
            return CVColor::inkTertiary;
        case StatusChipTone::ok:
            return CVColor::success;
        case StatusChipTone::caution:
            return CVColor::warning;
        case StatusChipTone::refuse:
            return CVColor::danger;
        case StatusChipTone::verify:
            return CVColor::violet;
    }
    // Reached only by a value outside the enumerators. The switch has no default case, so a
    // compiler can warn when a new tone is given no colour.
    return CVColor::inkTertiary;
}

StatusChip::StatusChip(const QString& text, StatusChipTone tone, std::optional<QString> systemImage, QWidget* parent)
    : QWidget(parent), text_(text), tone_(tone), systemImage_(std::move(systemImage)) {
    setFont(CVType::figureSmall());
    // Maximum lets a layout squeeze the chip below its size hint but not stretch it;
    // minimumSizeHint sets how far.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    CVAccessibility::setLabel(this, text_);
}

namespace {
// The text's exact width, rounded up: a width rounded to the nearest pixel can be a fraction short,
// and the text is then cut though it fits.
int chipTextWidth(const QFont& font, const QString& text) {
    return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
}
}  // namespace

QSize StatusChip::sizeHint() const {
    const int symbol = systemImage_ ? chipSymbolSize + chipSpacing : 0;
    // With a symbol and 60 pixels of text the width is 8 + 14 + 60 + 8 = 90.
    return {8 + symbol + chipTextWidth(font(), text_) + 8, fontMetrics().height() + 8};
}

QSize StatusChip::minimumSizeHint() const {
    const int symbol = systemImage_ ? chipSymbolSize + chipSpacing : 0;
    // Only the text part gives way, by the same 0.75 that painting stops shrinking at: 60 pixels
    // of text count as 45, so the 90 pixel chip may go down to 75.
    return {8 + symbol + static_cast<int>(std::ceil(chipTextWidth(font(), text_) * 0.75)) + 8,
            fontMetrics().height() + 8};
}

void StatusChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor tone = toneColor(tone_).resolved(this);
    QColor fill = tone, border = tone;
    // The tone's own alpha is scaled, not replaced, so a translucent tone gives a fainter fill and
    // border too.
    fill.setAlphaF(tone.alphaF() * 0.12F);
    border.setAlphaF(tone.alphaF() * 0.35F);
    // A corner radius of half the height makes the ends round at whatever height the chip gets.
    paintCardBackground(painter, QRectF(rect()), fill, border, height() / 2.0);
    int x = 8;
    if (systemImage_) {
        CVSymbols::paint(painter, systemImage_->toStdString(),
                         QRectF(x, (height() - chipSymbolSize) / 2.0, chipSymbolSize, chipSymbolSize), tone);
        x += chipSymbolSize + chipSpacing;
    }
    // Shrinks to 0.75 of its size before the text is cut.
    QFont font = this->font();
    const int available = std::max(0, width() - x - 8);
    const int needed = chipTextWidth(font, text_);
    if (needed > available && needed > 0) {
        // With 50 pixels free, text that needs 60 is scaled by 0.83. Text that needs 100 would
        // want 0.5, is held at 0.75 and is elided further down.
        const double scale = std::max(0.75, static_cast<double>(available) / needed);
        // QFont reports a pixel size of -1 when its size was set in points, so the size is scaled
        // in the unit the font uses.
        if (font.pixelSize() > 0) {
            font.setPixelSize(std::max(1, static_cast<int>(font.pixelSize() * scale)));
        } else {
            font.setPointSizeF(font.pointSizeF() * scale);
        }
    }
    painter.setFont(font);
    painter.setPen(tone);
    // The text is measured again in the scaled font, because the 0.75 floor can leave it too wide.
    const QString shown = chipTextWidth(font, text_) <= available
                              ? text_
                              : QFontMetrics(font).elidedText(text_, Qt::ElideRight, available);
    painter.drawText(QRect(x, 0, available, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
}

AccountingChipPresentation accountingChipPresentation(const MetricEvidenceStatus& status) {
    // Each status alternative needs its own handler here, or std::visit does not compile.
    return std::visit(
        Overloaded{
            [](const MetricEvidenceStatus::NotReported&) {
                return AccountingChipPresentation{
                    QStringLiteral("Byte counts pending"), StatusChipTone::neutral, QStringLiteral("clock"),
                    QStringLiteral("Byte counts settle at a pass boundary. This run has not completed one yet."),
                    QStringLiteral("not reported")};
            },
            [](const MetricEvidenceStatus::Valid&) {
                return AccountingChipPresentation{
                    QStringLiteral("Byte counts balanced"), StatusChipTone::ok, QStringLiteral("checkmark.circle.fill"),
                    QStringLiteral("Every byte reported by this run is counted exactly once."),
                    QStringLiteral("balanced")};
            },
            [](const MetricEvidenceStatus::Failed& failed) {
                const QString reason = QString::fromStdString(failed.reason);
                return AccountingChipPresentation{QStringLiteral("Byte counts mismatch"), StatusChipTone::refuse,
                                                  QStringLiteral("exclamationmark.triangle.fill"),
                                                  QStringLiteral("The reported byte counts do not add up: ") + reason,
                                                  QStringLiteral("not balanced: ") + reason};
            }},
        status.value);
}

StatusChip* makeAccountingStatusChip(const MetricEvidenceStatus& status, QWidget* parent) {
    const auto presentation = accountingChipPresentation(status);
    // The parent owns the chip; with a null parent the caller does.
    auto* chip = new StatusChip(presentation.text, presentation.tone, presentation.systemImage, parent);
    chip->setToolTip(presentation.help);
    CVAccessibility::setValue(chip, presentation.accessibilityValue);
    CVAccessibility::setHint(chip, presentation.help);
    return chip;
}

}  // namespace corvane
