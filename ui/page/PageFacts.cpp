/*
 * Lays out label and value pairs so that values line up in one column. A fact list passes its
 * label width to each fact it creates, and the fact fixes its label to that width. Long labels
 * wrap within the column instead of widening it.
 */
#include "ui/page/PageFacts.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

CVFactValue::CVFactValue(const QString& text, ValueProvenance provenance, QWidget* parent)
    : CVText(ValueTextWording::shownText(text, provenance),
             provenance == ValueProvenance::declared ? CVType::footnoteItalic() : CVType::pageFigure(),
             provenance == ValueProvenance::measured ? CVColor::ink : CVColor::inkSecondary, parent) {
    wrapping();
    CVAccessibility::setLabel(this, ValueTextWording::spokenText(text, provenance));
}

// The value may be null, which leaves the label alone on the row; otherwise the fact takes
// ownership of it.
CVFact::CVFact(const QString& label, QWidget* value, int labelWidth, QWidget* parent)
    : QWidget(parent), labelWidth_(labelWidth) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* name = (new CVText(label, CVType::pageBody(), CVColor::inkTertiary, this))->wrapping();
    name->setFixedWidth(labelWidth);
    name->setObjectName(QStringLiteral("fact.label"));
    row->addWidget(name, 0, Qt::AlignTop);
    if (value != nullptr) {
        value->setParent(this);
        row->addWidget(value, 1, Qt::AlignTop);
    }
    CVAccessibility::setLabel(this, label);
    // Read once, at construction, so the value needs its accessible name before it is passed in,
    // and later changes to that name are not followed.
    if (value != nullptr) CVAccessibility::setValue(this, value->accessibleName());
}

CVFactList::CVFactList(int labelWidth, QWidget* parent) : QWidget(parent), labelWidth_(labelWidth) {
    stack_ = new QVBoxLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(8);
}

// The list owns the returned fact; callers may keep the pointer but must not outlive the list with
// it.
CVFact* CVFactList::addFact(const QString& label, QWidget* value) {
    auto* fact = new CVFact(label, value, labelWidth_, this);
    stack_->addWidget(fact);
    return fact;
}

}  // namespace corvane
