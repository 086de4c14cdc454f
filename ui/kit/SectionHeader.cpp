/*
 * Builds two pieces of card layout around small eyebrow titles: a bare title line, and a card that
 * stacks an optional title row over its content. Both arrange their children once, in the
 * constructor, so a different title or content needs a new widget. The card's background and
 * border are painted on each paint event, with the colours resolved at that moment.
 */
#include "ui/kit/SectionHeader.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

SectionHeader::SectionHeader(const QString& title, std::optional<QString> trailing, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(makeEyebrow(title, CVColor::inkSecondary, this), 0, Qt::AlignBaseline);
    row->addStretch(1);
    if (trailing)
        row->addWidget(new CVText(*trailing, CVType::figureSmall(), CVColor::inkTertiary, this), 0, Qt::AlignBaseline);
    CVAccessibility::setHeading(this);
    CVAccessibility::setLabel(this, title);
}

Panel::Panel(std::optional<QString> title, QWidget* trailing, QWidget* content, QWidget* parent) : QWidget(parent) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);
    // A trailing widget without a title still gets a row, where the stretch holds it at the right
    // edge. With neither, the content is the first item in the stack.
    if (title || trailing != nullptr) {
        hasTitleRow_ = true;
        auto* row = new QHBoxLayout();
        if (title) {
            auto* heading = makeEyebrow(*title, CVColor::inkSecondary, this);
            CVAccessibility::setHeading(heading);
            row->addWidget(heading, 0, Qt::AlignBaseline);
        }
        row->addStretch(1);
        if (trailing != nullptr) row->addWidget(trailing);
        stack->addLayout(row);
    }
    if (content != nullptr) stack->addWidget(content);
}

void Panel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintCardBackground(painter, QRectF(rect()), CVColor::surface.resolved(this), CVColor::hairline.resolved(this),
                        CVRadius::card);
}

}  // namespace corvane
