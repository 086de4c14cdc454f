/*
 * Puts the provenance of a figure into its look and its spoken label, and lays out two larger
 * widgets around figures. The wording and the default font and colour are static functions of the
 * provenance, which the single figure and the metric row share, so both show and speak a value
 * alike. The readout takes no provenance value: its provenance is a ready-made caption, and its
 * spoken text comes from the caller or is joined from value and unit.
 */
#include "ui/kit/ValueText.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

QString ValueTextWording::shownText(const QString& text, ValueProvenance provenance) {
    return provenance == ValueProvenance::projected ? QStringLiteral("\u2248 ") + text : text;
}

QString ValueTextWording::spokenText(const QString& text, ValueProvenance provenance) {
    switch (provenance) {
        case ValueProvenance::measured:
            return text;
        case ValueProvenance::declared:
            return text + QStringLiteral(", declared, not yet checked against files");
        case ValueProvenance::projected:
            return QStringLiteral("approximately ") + text + QStringLiteral(", a projection");
    }
    return text;
}

const QFont& ValueText::defaultFont(ValueProvenance provenance) {
    // Italics mark declared values alone. A projected one keeps the measured font and is told
    // apart by its sign and its secondary colour.
    return provenance == ValueProvenance::declared ? CVType::bodyItalic() : CVType::figure();
}

CVDynamicColor ValueText::defaultColor(ValueProvenance provenance) {
    return provenance == ValueProvenance::measured ? CVColor::ink : CVColor::inkSecondary;
}

// A font or colour passed in changes only the look; the sign before the text and the spoken label
// still follow the provenance.
ValueText::ValueText(const QString& text, ValueProvenance provenance, std::optional<QFont> font,
                     std::optional<CVDynamicColor> color, QWidget* parent)
    : CVText(ValueTextWording::shownText(text, provenance), font.value_or(defaultFont(provenance)),
             color.value_or(defaultColor(provenance)), parent) {
    CVAccessibility::setLabel(this, ValueTextWording::spokenText(text, provenance));
}

QString MetricReadout::accessibilityValue(const QString& value, const std::optional<QString>& unit,
                                          const std::optional<QString>& spokenValue) {
    // A given spoken value wins even when it is empty, and the unit is not added to it. Without
    // one, "42" with the unit "ms" is spoken as "42 ms".
    if (spokenValue) return *spokenValue;
    return value + QStringLiteral(" ") + unit.value_or(QString());
}

MetricReadout::MetricReadout(const QString& label, const QString& value, std::optional<QString> unit,
                             std::optional<QString> provenance, CVDynamicColor valueColor,
                             std::optional<QString> spokenValue, QWidget* parent)
    : QWidget(parent) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    stack->addWidget(makeEyebrow(label, CVColor::inkTertiary, this));
    auto* figureRow = new QHBoxLayout();
    figureRow->setSpacing(8);
    // Value and unit differ in font size, so both are aligned on the baseline.
    figureRow->addWidget(new CVText(value, CVType::figureLarge(), valueColor, this), 0, Qt::AlignBaseline);
    if (unit)
        figureRow->addWidget(new CVText(*unit, CVType::footnote(), CVColor::inkTertiary, this), 0, Qt::AlignBaseline);
    figureRow->addStretch(1);
    stack->addLayout(figureRow);
    if (provenance) stack->addWidget(new CVText(*provenance, CVType::figureSmall(), CVColor::inkTertiary, this));
    CVAccessibility::setLabel(this, label);
    CVAccessibility::setValue(this, accessibilityValue(value, unit, spokenValue));
}

MetricRow::MetricRow(const QString& label, const QString& value, ValueProvenance provenance,
                     std::optional<CVDynamicColor> valueColor, std::optional<QString> detail, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* name = (new CVText(label, CVType::footnote(), CVColor::inkSecondary, this))->wrapping();
    row->addWidget(name, 0, Qt::AlignTop);
    row->addSpacing(8);
    row->addStretch(1);
    auto* values = new QVBoxLayout();
    values->setSpacing(1);
    // The label is a child of the row, so the pointer that valueText() hands out is good for as
    // long as the row lives.
    value_ = new CVElidedText(ValueTextWording::shownText(value, provenance), ValueText::defaultFont(provenance),
                              valueColor.value_or(ValueText::defaultColor(provenance)), Qt::ElideMiddle, this);
    // The drawn value can lose its middle to elision, so the accessible name is set to the full
    // value in its spoken wording. The row itself gets the same wording as its value below.
    value_->setAccessibleName(ValueTextWording::spokenText(value, provenance));
    value_->setTextAlignment(Qt::AlignRight);
    values->addWidget(value_, 0, Qt::AlignRight);
    if (detail) {
        auto* small = (new CVText(*detail, CVType::figureSmall(), CVColor::inkTertiary, this))->wrapping();
        small->setAlignment(Qt::AlignRight);
        values->addWidget(small, 0, Qt::AlignRight);
    }
    row->addLayout(values);
    CVAccessibility::setLabel(this, label);
    CVAccessibility::setValue(this, ValueTextWording::spokenText(value, provenance));
}

}  // namespace corvane
