/*
 * Lays out one figure from its finished text: unitValueSplit() decides between a line with number
 * and unit and a single wrapping text, and the detail follows in either case.
 */
#include "ui/storage/CVUnitValue.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/storage/AssessmentFactsModel.hpp"

namespace corvane {

CVUnitValue::CVUnitValue(const QString& text, std::optional<QString> detail, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(1);
    if (const auto split = unitValueSplit(text)) {
        auto* line = new QHBoxLayout();
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        // Number and unit use different type styles, so they are aligned on their baselines to
        // read as one line.
        line->addWidget(new CVText(split->number, CVType::figure(), CVColor::ink, this), 0, Qt::AlignBaseline);
        line->addWidget(new CVText(split->unit, CVType::footnote(), CVColor::inkSecondary, this), 0, Qt::AlignBaseline);
        line->addStretch(1);
        layout->addLayout(line);
    } else {
        layout->addWidget((new CVText(text, CVType::footnote(), CVColor::inkSecondary, this))->wrapping());
    }
    if (detail) layout->addWidget((new CVText(*detail, CVType::footnote(), CVColor::inkTertiary, this))->wrapping());
    // The label is made from the unsplit text, so "380 MB/s" with the detail "1 GB read" is
    // announced as "380 MB/s, 1 GB read".
    CVAccessibility::setLabel(this, unitValueAccessibilityLabel(text, detail));
}

}  // namespace corvane
