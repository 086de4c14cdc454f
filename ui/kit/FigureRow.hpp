// Short figure texts in a wrapping flow row, each on one line, 2 px between lines.
#pragma once

#include <QWidget>
#include <vector>

#include "ui/design/CVColor.hpp"

namespace corvane {

class FigureRow : public QWidget {
public:
    FigureRow(const std::vector<QString>& figures, qreal spacing, const QFont& font, CVDynamicColor color,
              QWidget* parent = nullptr);
};

}  // namespace corvane
