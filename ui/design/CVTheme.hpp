// The tokens installed app-wide: the palette of an appearance, the Fusion-based style, and the
// user's appearance choice resolved against the desktop's colour scheme.
#pragma once

#include <QPalette>
#include <optional>

#include "ui/design/CVColor.hpp"

class QApplication;

namespace corvane {

enum class CVAppearanceChoice { system, light, dark };

struct CVTheme {
    // Window, base, text, button, highlight and link roles from the colour tokens.
    static QPalette palette(CVAppearance appearance);
    // Installs CVStyle and the palette of `appearance` on the application.
    static void apply(QApplication& application, CVAppearance appearance);
    // "system" follows the desktop portal's colour scheme, else the platform palette's lightness.
    static CVAppearance resolve(CVAppearanceChoice choice);
    // org.freedesktop.appearance color-scheme over the session bus: dark, light, or nothing when
    // there is no portal or no preference.
    static std::optional<CVAppearance> portalColorScheme();
};

}  // namespace corvane
