/*
 * Shows one transfer block in a fixed set of widgets that the constructor creates once. `setBlock`
 * then stores the block and refreshes every widget from it: an absent value hides its widget, a
 * present one shows it with new content. The same values also feed the accessible description, so
 * what is seen and what is read aloud come from one block.
 */
#include "ui/model-page/ModelTransferBlockView.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "display-text/CVFormat.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/page/PageBlocks.hpp"

namespace corvane {
namespace {

// Hiding rather than clearing takes the label out of the layout, so an absent value leaves no
// empty row.
void showText(CVText* text, const std::optional<std::string>& value) {
    text->setVisible(value.has_value());
    if (value) text->setText(QString::fromStdString(*value));
}

}  // namespace

ModelTransferBlockView::ModelTransferBlockView(QWidget* links, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    headline_ = new CVText({}, CVType::pageHeadlineFigure(), CVColor::ink, this);
    detail_ = new CVText({}, CVType::pageDetailFigure(), CVColor::inkSecondary, this);
    top->addWidget(headline_);
    top->addWidget(detail_);
    top->addStretch(1);
    layout->addLayout(top);
    meta_ = new CVText({}, CVType::footnote(), CVColor::inkTertiary, this);
    layout->addWidget(meta_);
    bar_ = new CVProgressBar(0, 5, this);
    layout->addWidget(bar_);
    sentence_ = (new CVText({}, CVType::pageBody(), CVColor::inkSecondary, this))->wrapping();
    layout->addWidget(sentence_);
    path_ = new CVText({}, CVType::pagePath(), CVColor::inkTertiary, this);
    path_->setTextInteractionFlags(Qt::NoTextInteraction);
    layout->addWidget(path_);
    // Adding the widget to the layout makes this view its parent, and so its owner. Null means
    // there is no links row.
    if (links) layout->addWidget(links);
    for (auto* text : {headline_, detail_, meta_, sentence_, path_}) text->setTextFormat(Qt::PlainText);
    // Must stay last: `setBlock` uses every child created above, and they are null before that.
    setBlock({});
}

void ModelTransferBlockView::setBlock(const ModelPageTransferBlock& block) {
    block_ = block;
    showText(headline_, block.headline);
    showText(detail_, block.headlineDetail);
    showText(meta_, block.meta);
    showText(sentence_, block.sentence);
    // Long folders are shortened in the middle; the whole path stays in the tip.
    showText(path_,
             block.path ? std::optional<std::string>(CVFormat::middleTruncated(*block.path, 40, 40)) : std::nullopt);
    if (block.path) path_->setToolTip(QString::fromStdString(*block.path));
    // An absent fraction hides the bar, while a fraction of 0 shows it empty, so the two must stay
    // distinct.
    bar_->setVisible(block.fraction.has_value());
    if (block.fraction) bar_->setFraction(*block.fraction);
    CVTransferFields fields;
    // Carries absence over as absence, so a missing field does not turn into an empty string in
    // the accessible description.
    auto q = [](const std::optional<std::string>& text) -> std::optional<QString> {
        if (!text) return std::nullopt;
        return QString::fromStdString(*text);
    };
    fields.headline = q(block.headline);
    fields.headlineDetail = q(block.headlineDetail);
    fields.meta = q(block.meta);
    fields.sentence = q(block.sentence);
    fields.accessibilitySummary = q(block.accessibilitySummary);
    setAccessibleName("Transfer");
    setAccessibleDescription(CVTransferBlock::accessibilityValue(fields));
}

}  // namespace corvane
