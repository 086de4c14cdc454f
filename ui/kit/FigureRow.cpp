/*
 * Makes one text widget per figure, each a child of the row, and leaves the wrapping to a
 * FlowLayout; the size policy states that the height depends on the width.
 */
#include "ui/kit/FigureRow.hpp"

#include "ui/design/CVText.hpp"
#include "ui/kit/FlowLayout.hpp"

namespace corvane {

FigureRow::FigureRow(const std::vector<QString>& figures, qreal spacing, const QFont& font, CVDynamicColor color,
                     QWidget* parent)
    : QWidget(parent) {
    auto* layout = new FlowLayout(spacing, 2, this);
    for (const auto& figure : figures) layout->addWidget(new CVText(figure, font, color, this));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

}  // namespace corvane
