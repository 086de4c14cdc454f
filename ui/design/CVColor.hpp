// The application's colour tokens: each a light and a dark sRGB value, resolved for an appearance
// each time a view paints, plus the washes derived from them.
#pragma once

#include <QColor>
#include <QPalette>
#include <cstdint>

class QWidget;

namespace corvane {

enum class CVAppearance { light, dark, highContrastLight, highContrastDark };

bool isDarkAppearance(CVAppearance appearance);
// Dark when the palette's window colour is dark (the palette CVTheme installs, or the platform's).
CVAppearance appearanceOf(const QPalette& palette);
CVAppearance appearanceOf(const QWidget* widget);

struct CVDynamicColor {
    std::uint32_t light = 0;  // 0xRRGGBB
    std::uint32_t dark = 0;
    // An opacity applied to the resolved colour (the washes); 1 for the tokens themselves.
    double opacity = 1.0;

    QColor resolved(CVAppearance appearance) const;
    QColor resolved(const QWidget* widget) const { return resolved(appearanceOf(widget)); }
    CVDynamicColor withOpacity(double value) const { return {light, dark, opacity * value}; }
    bool operator==(const CVDynamicColor&) const = default;
};

struct CVColor {
    static constexpr CVDynamicColor canvas{0xF7F8FA, 0x0B0D10};
    static constexpr CVDynamicColor surface{0xFFFFFF, 0x14171C};
    static constexpr CVDynamicColor surfaceRaised{0xFFFFFF, 0x1C2027};
    static constexpr CVDynamicColor hairline{0xDCE0E6, 0x2A2F38};
    static constexpr CVDynamicColor ink{0x101317, 0xE8EBEF};
    static constexpr CVDynamicColor inkSecondary{0x5A626D, 0x9BA3AF};
    static constexpr CVDynamicColor inkTertiary{0x6B727C, 0x8A929E};
    static constexpr CVDynamicColor slate{0x6E7681, 0x8B93A1};
    static constexpr CVDynamicColor teal{0x1B6D80, 0x7ED0E8};
    static constexpr CVDynamicColor accent{0x2A62C9, 0x5B8DEF};
    static constexpr CVDynamicColor emerald{0x1E8F66, 0x37B98A};
    static constexpr CVDynamicColor track{0xE4E8ED, 0x2A2F38};
    static constexpr CVDynamicColor sky{0x1A64C4, 0x4FA8FF};
    static constexpr CVDynamicColor experts = emerald;
    static constexpr CVDynamicColor success{0x137553, 0x37B98A};
    static constexpr CVDynamicColor warning{0x8A5A00, 0xE8A33D};
    static constexpr CVDynamicColor danger{0xC62A2F, 0xF2686C};
    static constexpr CVDynamicColor violet{0x6B3ED8, 0xA78BFA};
    static constexpr CVDynamicColor interactive{0x2F5BD7, 0x6D8FF0};

    static CVDynamicColor interactiveWash() { return interactive.withOpacity(0.14); }
    static CVDynamicColor warningWash() { return warning.withOpacity(0.12); }
    static CVDynamicColor successWash() { return success.withOpacity(0.16); }
};

}  // namespace corvane
