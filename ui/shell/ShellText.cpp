/*
 * Builds a wrapping label that shows its text without interpreting markup and tells layouts that
 * its height depends on its width.
 */
#include "ui/shell/ShellText.hpp"

namespace corvane {

CVText* shellWrappingText(const QString& text, const QFont& font, CVDynamicColor color, QWidget* parent) {
    auto* label = (new CVText(text, font, color, parent))->wrapping();
    label->setTextFormat(Qt::PlainText);
    QSizePolicy policy = label->sizePolicy();
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    return label;
}

}  // namespace corvane
