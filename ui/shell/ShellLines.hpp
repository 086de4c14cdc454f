// The one-point dividers between the window's columns and under their headers, in the hairline colour.
#pragma once

#include <QFrame>

namespace corvane {

// A horizontal (HLine) or vertical (VLine) divider one point thick.
QFrame* shellDivider(QWidget* parent, QFrame::Shape shape = QFrame::HLine);

}  // namespace corvane
