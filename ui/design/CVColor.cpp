/*
 * Decides between light and dark from the lightness of a palette's window colour, then unpacks the
 * matching half of a token. The high-contrast appearances use the same two values as the plain
 * ones.
 */
#include "ui/design/CVColor.hpp"

#include <QWidget>

namespace corvane {

bool isDarkAppearance(CVAppearance appearance) {
    return appearance == CVAppearance::dark || appearance == CVAppearance::highContrastDark;
}

CVAppearance appearanceOf(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128 ? CVAppearance::dark : CVAppearance::light;
}

CVAppearance appearanceOf(const QWidget* widget) {
    return appearanceOf(widget != nullptr ? widget->palette() : QPalette());
}

QColor CVDynamicColor::resolved(CVAppearance appearance) const {
    const std::uint32_t rgb = isDarkAppearance(appearance) ? dark : light;
    // Red sits in the top byte: 0x1B6D80 gives 27, 109, 128.
    QColor color(static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                 static_cast<int>(rgb & 0xFF));
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

}  // namespace corvane
