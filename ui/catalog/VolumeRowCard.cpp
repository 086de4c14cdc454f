/*
 * Paints a volume's card directly, without child widgets, from the texts and tones that
 * VolumeRowValues derives. The size hint and paintEvent() both rely on the same fonts, spacing and
 * optional lines, so a line added to one must be added to the other. New values go through
 * setValues(), which renews the spoken text, the geometry and the picture together.
 */
#include "ui/catalog/VolumeRowCard.hpp"

#include <QPainter>
#include <QPainterPath>

#include "ui/catalog/CatalogSymbols.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVType.hpp"
#include "ui/kit/ValueText.hpp"

namespace corvane {

namespace {

// Names, paths and refusal texts may contain line breaks, while each line of the card has a fixed
// height. Every such character becomes one space, so "a\r\nb" turns into "a", two spaces, "b".
QString volumeCardText(const std::string& text) {
    QString line = QString::fromStdString(text);
    for (auto& character : line)
        if (character == u'\n' || character == u'\r' || character == u'\t') character = u' ';
    return line;
}

int volumeCardLineHeight(const QFont& font) { return QFontMetrics(font).height(); }

}  // namespace

VolumeRowCard::VolumeRowCard(VolumeRowValues values, QWidget* parent) : QWidget(parent), values_(std::move(values)) {
    // The fixed vertical policy makes the height come from sizeHint(), so a layout neither
    // stretches nor squeezes the lines.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    updateAccessibility();
}

void VolumeRowCard::setValues(VolumeRowValues values) {
    values_ = std::move(values);
    updateAccessibility();
    // New values can add or drop the facts or the footer line, which changes the height; update()
    // alone would repaint at the old size.
    updateGeometry();
    update();
}

// The texts are only painted, so assistive tools get them from this label and value. It has to run
// again whenever values_ changes, including a change of selection alone.
void VolumeRowCard::updateAccessibility() {
    CVAccessibility::setLabel(this, volumeCardText(values_.title()));
    CVAccessibility::setValue(this, volumeCardText(values_.accessibilityValue()) +
                                        (values_.isSelected ? QStringLiteral(", selected") : QString()));
}

CVDynamicColor VolumeRowCard::color(VolumeRowValues::Tone tone) {
    switch (tone) {
        case VolumeRowValues::Tone::primary:
            return CVColor::ink;
        case VolumeRowValues::Tone::secondary:
            return CVColor::inkSecondary;
        case VolumeRowValues::Tone::tertiary:
            return CVColor::inkTertiary;
        case VolumeRowValues::Tone::accent:
            return CVColor::accent;
        case VolumeRowValues::Tone::ok:
            return CVColor::success;
        case VolumeRowValues::Tone::caution:
            return CVColor::warning;
        case VolumeRowValues::Tone::refuse:
            return CVColor::danger;
    }
    // Reached only by a value outside the enumerators.
    return CVColor::inkSecondary;
}

// The header and the mount path are always there; facts and footer add one each. An internal
// volume with bytes requested has 2 + 1 + 1 = 4 lines.
int VolumeRowCard::lineCount() const { return 2 + (values_.facts().empty() ? 0 : 1) + (values_.footerLine() ? 1 : 0); }

QSize VolumeRowCard::sizeHint() const {
    const int header = volumeCardLineHeight(CVType::headline());
    const int mono = volumeCardLineHeight(CVType::figureSmall());
    const int lines = lineCount();
    // Each line after the header brings its own gap above it. With a 20 px header, a 14 px small
    // font and 4 lines this gives 24 + 20 + 3 * 22 = 110.
    const int height = 2 * padding + header + (lines - 1) * (mono + lineSpacing);
    return {360, height};
}

QSize VolumeRowCard::minimumSizeHint() const { return {160, sizeHint().height()}; }

void VolumeRowCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool selected = values_.isSelected;
    // The 1-px border lies inside the card's shape.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen((selected ? CVColor::accent : CVColor::hairline).resolved(this), 1));
    painter.setBrush((selected ? CVColor::surfaceRaised : CVColor::surface).resolved(this));
    painter.drawRoundedRect(shape, cornerRadius, cornerRadius);

    const QRect content = rect().adjusted(padding, padding, -padding, -padding);
    int y = content.top();
    const QFont& headline = CVType::headline();
    const QFont& mono = CVType::figureSmall();
    const int headerHeight = volumeCardLineHeight(headline);

    // Header: symbol, name, file system, free space on the right.
    const int symbol = 16;
    CatalogSymbols::paint(painter, values_.driveSymbol(),
                          QRectF(content.left(), y + (headerHeight - symbol) / 2.0, symbol, symbol),
                          (selected ? CVColor::accent : CVColor::inkTertiary).resolved(this));
    const auto free = values_.freeSpace();
    // freeSpace() uses the caution tone only for unknown space, so the tone serves as the test
    // here. Unknown space is drawn as plain warning text, not styled as a measured value.
    const bool freeUnknown = free.tone == VolumeRowValues::Tone::caution;
    const QString freeText = freeUnknown
                                 ? volumeCardText(free.text)
                                 : ValueTextWording::shownText(volumeCardText(free.text), ValueProvenance::measured);
    const QFont& freeFont = freeUnknown ? CVType::pageBody() : ValueText::defaultFont(ValueProvenance::measured);
    // The free space is measured first because it is never elided; name and file system share what
    // remains.
    const int freeWidth = QFontMetrics(freeFont).horizontalAdvance(freeText);
    painter.setFont(freeFont);
    painter.setPen(
        (freeUnknown ? CVColor::warning : ValueText::defaultColor(ValueProvenance::measured)).resolved(this));
    painter.drawText(QRect(content.right() - freeWidth, y, freeWidth, headerHeight), Qt::AlignRight | Qt::AlignVCenter,
                     freeText);
    int x = content.left() + symbol + 8;
    // On a card 360 px wide the content runs from 12 to 347 and x is 36. With 80 px of free-space
    // text, 347 - 80 - 8 - 36 leaves 223 px. A very narrow card would go negative, hence the floor
    // of 0.
    const int nameRoom = std::max(0, content.right() - freeWidth - 8 - x);
    std::optional<QString> filesystem;
    if (values_.volume.filesystemType) filesystem = volumeCardText(*values_.volume.filesystemType);
    const int filesystemWidth = filesystem ? QFontMetrics(mono).horizontalAdvance(*filesystem) : 0;
    // The name gives way to the file system: if that is 30 px wide, the 223 px shrink to 185 for
    // the name.
    const QString name =
        QFontMetrics(headline).elidedText(volumeCardText(values_.title()), Qt::ElideRight,
                                          std::max(0, nameRoom - (filesystem ? filesystemWidth + 8 : 0)));
    painter.setFont(headline);
    painter.setPen(CVColor::ink.resolved(this));
    painter.drawText(QRect(x, y, nameRoom, headerHeight), Qt::AlignLeft | Qt::AlignVCenter, name);
    x += QFontMetrics(headline).horizontalAdvance(name) + 8;
    // The file system is drawn whole or not at all. In the example a name filling its 185 px ends
    // the file system at 36 + 185 + 8 + 30 = 259, exactly the limit of 347 - 80 - 8.
    if (filesystem && x + filesystemWidth <= content.right() - freeWidth - 8) {
        painter.setFont(mono);
        painter.setPen(CVColor::inkTertiary.resolved(this));
        painter.drawText(QRect(x, y, filesystemWidth, headerHeight), Qt::AlignLeft | Qt::AlignVCenter, *filesystem);
    }
    y += headerHeight + lineSpacing;

    const int monoHeight = volumeCardLineHeight(mono);
    // Draws at the current y and then moves it down, so the calls must follow the visual order and
    // a skipped line leaves no gap.
    const auto monoLine = [&](const QString& text, CVDynamicColor color, Qt::TextElideMode elide) {
        painter.setFont(mono);
        painter.setPen(color.resolved(this));
        painter.drawText(QRect(content.left(), y, content.width(), monoHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetrics(mono).elidedText(text, elide, content.width()));
        y += monoHeight + lineSpacing;
    };
    const auto facts = values_.facts();
    if (!facts.empty()) {
        QStringList parts;
        for (const auto& fact : facts) parts << QString::fromStdString(fact);
        monoLine(parts.join(QStringLiteral("   ")), color(values_.factsTone()), Qt::ElideRight);
    }
    // Eliding in the middle keeps both the start of the path and its last folder readable.
    monoLine(volumeCardText(values_.volume.mountPath), CVColor::inkTertiary, Qt::ElideMiddle);
    if (const auto footer = values_.footerLine())
        monoLine(volumeCardText(footer->text), color(footer->tone), Qt::ElideRight);
}

}  // namespace corvane
