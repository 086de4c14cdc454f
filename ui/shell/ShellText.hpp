// A plain text of the window shell that wraps and is measured by its height for the width it gets,
// so it takes as many lines as that width needs and never more.
#pragma once

#include "ui/design/CVText.hpp"

namespace corvane {

CVText* shellWrappingText(const QString& text, const QFont& font, CVDynamicColor color, QWidget* parent = nullptr);

}  // namespace corvane
